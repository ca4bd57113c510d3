/*
 * The packets that cross the vetting-client device "tirn-vc" between the daemon's guard workers
 * and the interceptor, and the ioctl numbers of that device and of the process-exclusion device
 * "tirn-pe". One definition for both sides: the modules compile it as C, the daemon as C++.
 *
 * Every record is little-endian and packed without padding; the records map the wire bytes onto
 * native integers, so the header refuses a big-endian target. Every size and field offset is
 * checked below in whichever language compiles it.
 */
#ifndef TIRN_VETTINGCLIENT_H
#define TIRN_VETTINGCLIENT_H

#if defined(__KERNEL__)
#include <linux/stddef.h>
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#if defined(__cplusplus)
/* C++ and C spell the compile-time check differently, so this macro lets the single list of checks
   at the end of the header compile in both. */
#define TIRN_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define TIRN_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Removes padding between and after fields and drops the record's alignment to 1. Without it, a
   64-bit field at offset 12 would move to 16 on targets that align such integers to 8. The price
   is that fields may be misaligned, so access them through the record rather than through a plain
   pointer to the field. */
#define TIRN_PACKED __attribute__((packed))

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the packets are little-endian and this header maps them onto native integers"
#endif
#endif

/* The protocol version every packet carries. */
#define TIRN_PROTOCOL_VERSION 3u

/* These values travel in the header's type field, which is a plain uint32_t, so the width a
   compiler picks for the enum never affects the wire layout. Both sides must agree on the numbers,
   so an existing value can't be changed on one side alone. */
typedef enum TirnPacketType {
    TIRN_PKT_OK = 0x0,
    TIRN_PKT_FAIL = 0x1,
    TIRN_PKT_REG = 0x10,
    TIRN_PKT_DEREG = 0x20,
    TIRN_PKT_SETVETTIMEOUT = 0x40,
    TIRN_PKT_OBTAINVETDET = 0x100,
    TIRN_PKT_FILEDETAIL = 0x1000,
    TIRN_PKT_FILESYSTEMDETAIL = 0x2000,
    TIRN_PKT_EXTVETDETAILONLY = 0x4000,
    /* Equals TIRN_PKT_EXTVETDETAILONLY | TIRN_PKT_FILEDETAIL (0x4000 | 0x1000); the next value
       combines 0x4000 with 0x2000 in the same way. */
    TIRN_PKT_EXTFILEDETAIL = 0x5000,
    TIRN_PKT_EXTFILESYSTEMDETAIL = 0x6000,
    TIRN_PKT_VETRESPONSE = 0x10000,
    /* Every stream type below contains this bit, so masking with it matches the whole stream
       family; only an equality test singles out this packet. */
    TIRN_PKT_STREAMDATA = 0x100000,
    TIRN_PKT_STREAMLENGTH = 0x100001,
    TIRN_PKT_STREAMSEEK = 0x100002,
    TIRN_PKT_STREAMREAD = 0x100004,
    TIRN_PKT_STREAMWRITE = 0x100008,
    /* The positioned forms are the plain read and write values with 0x10 added: 0x100004 becomes
       0x100014, and 0x100008 becomes 0x100018. */
    TIRN_PKT_STREAMREADAT = 0x100014,
    TIRN_PKT_STREAMWRITEAT = 0x100018,
    TIRN_PKT_STREAMUNLINKFILE = 0x100020,
    TIRN_PKT_STREAMTRUNCATE = 0x100040
} TirnPacketType;

/* At the start of every packet; payloadLength counts the bytes after these twelve. */
typedef struct TIRN_PACKED TirnProtocolHeader {
    uint32_t type;
    uint32_t version;
    /* A TirnPacket_Register holds 4 here, its 16 bytes less the 12 of the header. Trailing data
       counts as well: a TirnPacket_StreamWrite with 100 data bytes holds 4 + 100 = 104. */
    uint32_t payloadLength;
} TirnProtocolHeader;

/* errorCode is signed here, while the field of the same name in TirnPacket_VettingResponse is
   unsigned. */
typedef struct TIRN_PACKED TirnPacket_FAIL {
    TirnProtocolHeader header;
    int32_t errorCode;
} TirnPacket_FAIL;

/* The size of this record is part of TIRN_VC_IOCTL_REGISTER, so growing it also means a new ioctl
   number. */
typedef struct TIRN_PACKED TirnPacket_Register {
    TirnProtocolHeader header;
    uint32_t group;
} TirnPacket_Register;

/* A bare header, so its payloadLength is 0. */
typedef struct TIRN_PACKED TirnPacket_Deregister {
    TirnProtocolHeader header;
} TirnPacket_Deregister;

/* Has the same 16-byte shape as TirnPacket_Register; the header's type and the ioctl number tell
   the two apart. */
typedef struct TIRN_PACKED TirnPacket_SetWaitTimeout {
    TirnProtocolHeader header;
    uint32_t timeout_ms;
} TirnPacket_SetWaitTimeout;

/* response: 0 allow, 1 deny. */
typedef struct TIRN_PACKED TirnPacket_VettingResponse {
    TirnProtocolHeader header;
    uint32_t vettingID;
    uint32_t response;
    uint32_t errorCode;
} TirnPacket_VettingResponse;

/* Has no header of its own because it is a piece to embed in a packet. Inside
   TirnPacket_ExtDetailsOnly it starts at byte 12, which puts controllingTTY at 12 and envLength at
   16 of that packet. */
typedef struct TIRN_PACKED TirnPacketFragment_ExtDetails {
    uint32_t controllingTTY;
    uint32_t envLength;
} TirnPacketFragment_ExtDetails;

typedef struct TIRN_PACKED TirnPacket_ExtDetailsOnly {
    TirnProtocolHeader header;
    TirnPacketFragment_ExtDetails extDetails;
} TirnPacket_ExtDetailsOnly;

/* The signed 64-bit offset sits at byte 12, directly after the header and off its natural
   alignment. */
typedef struct TIRN_PACKED TirnPacket_StreamSeek {
    TirnProtocolHeader header;
    int64_t offset;
    uint32_t mode;
} TirnPacket_StreamSeek;

/* Laid out exactly like TirnPacket_StreamWrite, so a receiver must look at header.type before it
   interprets size or expects data to follow. */
typedef struct TIRN_PACKED TirnPacket_StreamRead {
    TirnProtocolHeader header;
    uint32_t size;
} TirnPacket_StreamRead;

/* Carries the offset and mode of a TirnPacket_StreamSeek along with the read size, so position and
   length arrive in one packet. */
typedef struct TIRN_PACKED TirnPacket_StreamReadAt {
    TirnProtocolHeader header;
    uint32_t size;
    int64_t offset;
    uint32_t mode;
} TirnPacket_StreamReadAt;

/* Followed by size data bytes in the same packet. */
typedef struct TIRN_PACKED TirnPacket_StreamWrite {
    TirnProtocolHeader header;
    /* The data begins at byte 16, right after this field. */
    uint32_t size;
} TirnPacket_StreamWrite;

/* Followed by size data bytes in the same packet. */
typedef struct TIRN_PACKED TirnPacket_StreamWriteAt {
    TirnProtocolHeader header;
    /* The data does not follow this field directly: offset and mode come in between, and the data
       begins at byte 28. */
    uint32_t size;
    int64_t offset;
    uint32_t mode;
} TirnPacket_StreamWriteAt;

typedef struct TIRN_PACKED TirnPacket_StreamUnlinkFile {
    TirnProtocolHeader header;
} TirnPacket_StreamUnlinkFile;

/* length is unsigned, unlike the signed offsets of the seek and positioned packets. */
typedef struct TIRN_PACKED TirnPacket_StreamTruncate {
    TirnProtocolHeader header;
    uint64_t length;
} TirnPacket_StreamTruncate;

/* Followed by size data bytes in the same packet when it answers a read. */
typedef struct TIRN_PACKED TirnPacket_StreamData {
    TirnProtocolHeader header;
    /* 64 bits wide, although the read requests give their size in 32. Data that answers a read
       begins at byte 20, so 100 bytes of it make payloadLength 8 + 100 = 108. */
    uint64_t size;
} TirnPacket_StreamData;

/*
 * Ioctl numbers. The vetting-client device uses type 0xFF; the packet ioctls are written by the
 * caller and sized by their record. The process-exclusion device uses type 0xFE and no argument.
 */
#define TIRN_IOCTL_NUMBER(direction, type, number, size)                                           \
    ((((direction) << 30) | ((size) << 16) | ((type) << 8) | (number)))

/* Reads as 0x4 for the write direction, 0x010 for a 16-byte record, 0xFF for the device type and
   0x00 for the command. It is written out as a literal so that a changed record fails the check
   below instead of silently changing the number. */
#define TIRN_VC_IOCTL_REGISTER 0x4010FF00u
/* The size part is 0x00C, the 12 bytes of a bare header. */
#define TIRN_VC_IOCTL_DEREGISTER 0x400CFF01u
#define TIRN_VC_IOCTL_SETWAITTIMEOUT 0x4010FF02u
/* Returns the largest packet a write accepts. */
#define TIRN_VC_IOCTL_MAXPACKET 0xFF03u

/* The opener's own file accesses are excluded from interception, or intercepted again. */
#define TIRN_PE_IOCTL_ACTIVE 0xFE00u
/* Direction and size are both zero, which leaves only the type 0xFE and the command 1. */
#define TIRN_PE_IOCTL_IDLE 0xFE01u

/* The checks from here on generate no code; a mismatch stops the build. The sizeof checks catch
   added fields and padding, and the offsetof checks catch reordered fields that leave the size
   unchanged. A new record or field needs its own lines here. */
TIRN_STATIC_ASSERT(sizeof(TirnProtocolHeader) == 12, "TirnProtocolHeader size");
TIRN_STATIC_ASSERT(offsetof(TirnProtocolHeader, type) == 0, "TirnProtocolHeader.type");
TIRN_STATIC_ASSERT(offsetof(TirnProtocolHeader, version) == 4, "TirnProtocolHeader.version");
TIRN_STATIC_ASSERT(offsetof(TirnProtocolHeader, payloadLength) == 8,
                   "TirnProtocolHeader.payloadLength");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_FAIL) == 16, "TirnPacket_FAIL size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_FAIL, header) == 0, "TirnPacket_FAIL.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_FAIL, errorCode) == 12, "TirnPacket_FAIL.errorCode");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_Register) == 16, "TirnPacket_Register size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_Register, header) == 0, "TirnPacket_Register.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_Register, group) == 12, "TirnPacket_Register.group");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_Deregister) == 12, "TirnPacket_Deregister size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_Deregister, header) == 0, "TirnPacket_Deregister.header");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_SetWaitTimeout) == 16, "TirnPacket_SetWaitTimeout size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_SetWaitTimeout, header) == 0,
                   "TirnPacket_SetWaitTimeout.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_SetWaitTimeout, timeout_ms) == 12,
                   "TirnPacket_SetWaitTimeout.timeout_ms");

/* 12 header bytes plus three 4-byte fields. */
TIRN_STATIC_ASSERT(sizeof(TirnPacket_VettingResponse) == 24, "TirnPacket_VettingResponse size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_VettingResponse, header) == 0,
                   "TirnPacket_VettingResponse.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_VettingResponse, vettingID) == 12,
                   "TirnPacket_VettingResponse.vettingID");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_VettingResponse, response) == 16,
                   "TirnPacket_VettingResponse.response");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_VettingResponse, errorCode) == 20,
                   "TirnPacket_VettingResponse.errorCode");

TIRN_STATIC_ASSERT(sizeof(TirnPacketFragment_ExtDetails) == 8,
                   "TirnPacketFragment_ExtDetails size");
TIRN_STATIC_ASSERT(offsetof(TirnPacketFragment_ExtDetails, controllingTTY) == 0,
                   "TirnPacketFragment_ExtDetails.controllingTTY");
TIRN_STATIC_ASSERT(offsetof(TirnPacketFragment_ExtDetails, envLength) == 4,
                   "TirnPacketFragment_ExtDetails.envLength");
TIRN_STATIC_ASSERT(sizeof(TirnPacket_ExtDetailsOnly) == 20, "TirnPacket_ExtDetailsOnly size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_ExtDetailsOnly, header) == 0,
                   "TirnPacket_ExtDetailsOnly.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_ExtDetailsOnly, extDetails) == 12,
                   "TirnPacket_ExtDetailsOnly.extDetails");

/* 12 + 8 + 4. With 8-byte alignment and no packing, offset would start at 16 and the record would
   grow to 32. */
TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamSeek) == 24, "TirnPacket_StreamSeek size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamSeek, header) == 0, "TirnPacket_StreamSeek.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamSeek, offset) == 12, "TirnPacket_StreamSeek.offset");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamSeek, mode) == 20, "TirnPacket_StreamSeek.mode");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamRead) == 16, "TirnPacket_StreamRead size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamRead, header) == 0, "TirnPacket_StreamRead.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamRead, size) == 12, "TirnPacket_StreamRead.size");

/* 12 + 4 + 8 + 4. Here offset falls on 16 even without packing, but 8-byte alignment would still
   pad the end to 32, which the size check would catch. */
TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamReadAt) == 28, "TirnPacket_StreamReadAt size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamReadAt, header) == 0,
                   "TirnPacket_StreamReadAt.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamReadAt, size) == 12, "TirnPacket_StreamReadAt.size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamReadAt, offset) == 16,
                   "TirnPacket_StreamReadAt.offset");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamReadAt, mode) == 24, "TirnPacket_StreamReadAt.mode");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamWrite) == 16, "TirnPacket_StreamWrite size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamWrite, header) == 0, "TirnPacket_StreamWrite.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamWrite, size) == 12, "TirnPacket_StreamWrite.size");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamWriteAt) == 28, "TirnPacket_StreamWriteAt size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamWriteAt, header) == 0,
                   "TirnPacket_StreamWriteAt.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamWriteAt, size) == 12, "TirnPacket_StreamWriteAt.size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamWriteAt, offset) == 16,
                   "TirnPacket_StreamWriteAt.offset");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamWriteAt, mode) == 24, "TirnPacket_StreamWriteAt.mode");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamUnlinkFile) == 12, "TirnPacket_StreamUnlinkFile size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamUnlinkFile, header) == 0,
                   "TirnPacket_StreamUnlinkFile.header");

/* 12 + 8; trailing or inner padding would make it 24 where 64-bit integers align to 8. */
TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamTruncate) == 20, "TirnPacket_StreamTruncate size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamTruncate, header) == 0,
                   "TirnPacket_StreamTruncate.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamTruncate, length) == 12,
                   "TirnPacket_StreamTruncate.length");

TIRN_STATIC_ASSERT(sizeof(TirnPacket_StreamData) == 20, "TirnPacket_StreamData size");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamData, header) == 0, "TirnPacket_StreamData.header");
TIRN_STATIC_ASSERT(offsetof(TirnPacket_StreamData, size) == 12, "TirnPacket_StreamData.size");

/* The numbers carry the write direction and the size of their record, as the ioctl encoding does.
 */
TIRN_STATIC_ASSERT(TIRN_VC_IOCTL_REGISTER ==
                       TIRN_IOCTL_NUMBER(1u, 0xFFu, 0u, sizeof(TirnPacket_Register)),
                   "register ioctl number");
/* Worked through: 1 << 30 is 0x40000000, 12 << 16 is 0xC0000, 0xFF << 8 is 0xFF00, and the command
   adds 1, giving 0x400CFF01. */
TIRN_STATIC_ASSERT(TIRN_VC_IOCTL_DEREGISTER ==
                       TIRN_IOCTL_NUMBER(1u, 0xFFu, 1u, sizeof(TirnPacket_Deregister)),
                   "deregister ioctl number");
/* Shares direction, type and size with the register number, so the command 2 is the only
   difference. */
TIRN_STATIC_ASSERT(TIRN_VC_IOCTL_SETWAITTIMEOUT ==
                       TIRN_IOCTL_NUMBER(1u, 0xFFu, 2u, sizeof(TirnPacket_SetWaitTimeout)),
                   "set-wait-timeout ioctl number");
/* No direction and no size, since the answer comes back as the ioctl's return value: 0xFF << 8 | 3
   is 0xFF03. */
TIRN_STATIC_ASSERT(TIRN_VC_IOCTL_MAXPACKET == TIRN_IOCTL_NUMBER(0u, 0xFFu, 3u, 0u),
                   "largest-packet ioctl number");
TIRN_STATIC_ASSERT(TIRN_PE_IOCTL_ACTIVE == TIRN_IOCTL_NUMBER(0u, 0xFEu, 0u, 0u),
                   "active ioctl number");
TIRN_STATIC_ASSERT(TIRN_PE_IOCTL_IDLE == TIRN_IOCTL_NUMBER(0u, 0xFEu, 1u, 0u), "idle ioctl number");

#endif /* TIRN_VETTINGCLIENT_H */
