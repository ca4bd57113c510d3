/* The packet header is also C for the kernel modules: this unit compiles it as strict C11, so a
 * C++-only construct or a layout that C packs differently fails the build (the header's own
 * static asserts run here in C). */
#include "tirn-vettingclient.h"

unsigned long tirnVettingResponseSizeInC(void);

unsigned long tirnVettingResponseSizeInC(void) { return (unsigned long)sizeof(TirnPacket_VettingResponse); }
