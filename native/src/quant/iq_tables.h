// The IQ codebooks. One definition for the library (iq_tables.cpp), generated
// from iq_codebooks.inc, which the kernel corpus includes as well.
#pragma once

namespace tembrisol::v2 {

extern const unsigned long long kIq2xxsGrid[256];
extern const unsigned long long kIq2xsGrid[512];
extern const unsigned long long kIq2sGrid[1024];
extern const unsigned int kIq3xxsGrid[256];
extern const unsigned int kIq3sGrid[512];
extern const unsigned long long kIq1sGrid[2048];  // eight signed bytes (-1, 0, 1) per entry
extern const unsigned char kIq2xxsSigns[128];     // bit k: sign of value k; bit 7 is the parity bit
extern const signed char kIq4nlValues[16];

}  // namespace tembrisol::v2
