/*
** The user record that crosses every boundary of the user store: 512
** bytes, byte-packed, single-byte text, as the messaging server lays it out.
** A C header, so the store's C interface (vuraded/vuraded.h) can hand it on.
*/
#ifndef QIRA_STORE_USER_RECORD_H_
#define QIRA_STORE_USER_RECORD_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a text field, the terminating NUL included: at most 50 characters. */
#define QIRA_TEXT_SIZE 51
/* The name of the store file in the program's directory. */
#define QIRA_STORE_FILE_NAME "QIRAUSERS.DB"

#pragma pack(push, 1)
/* One user: 512 bytes, byte-packed, single-byte text. */
typedef struct UserRecord {
  char phone[QIRA_TEXT_SIZE];    /* 0: NUL-terminated phone number, the key */
  char alias[QIRA_TEXT_SIZE];    /* 51: NUL-terminated alias; empty = none */
  char attr1[QIRA_TEXT_SIZE];    /* 102: NUL-terminated text */
  char attr2[QIRA_TEXT_SIZE];    /* 153: NUL-terminated text */
  unsigned char reserved1[50];   /* 204: store-owned, kept byte for byte */
  uint32_t value1;               /* 254: unsigned, little-endian */
  uint32_t value2;               /* 258: unsigned, little-endian */
  unsigned char reserved2[250];  /* 262: store-owned, kept byte for byte */
} UserRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(UserRecord) == 512, "UserRecord is 512 bytes");
static_assert(offsetof(UserRecord, alias) == 51, "alias offset");
static_assert(offsetof(UserRecord, attr1) == 102, "attr1 offset");
static_assert(offsetof(UserRecord, attr2) == 153, "attr2 offset");
static_assert(offsetof(UserRecord, reserved1) == 204, "reserved1 offset");
static_assert(offsetof(UserRecord, value1) == 254, "value1 offset");
static_assert(offsetof(UserRecord, value2) == 258, "value2 offset");
static_assert(offsetof(UserRecord, reserved2) == 262, "reserved2 offset");
#else
_Static_assert(sizeof(UserRecord) == 512, "UserRecord is 512 bytes");
_Static_assert(offsetof(UserRecord, value1) == 254, "value1 offset");
_Static_assert(offsetof(UserRecord, reserved2) == 262, "reserved2 offset");
#endif

#ifdef __cplusplus
}
#endif

#endif /* QIRA_STORE_USER_RECORD_H_ */
