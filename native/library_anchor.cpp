// The shared library is the whole tembrisol_core archive; this translation
// unit only gives the target a source of its own.
