/* Uses the installed library as any C program would: asks for the operation
 * table and the device's version, and checks the answers. */
#include <quorvel/quorvel.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "outside: %s\n", what);
    ++failures;
  }
}

int main(void) {
  const FunctionTable *table = NULL;
  check(QuorvelGetFunctionTable(&table) == QUORVEL_INTERFACE_VERSION, "service 0 version");
  check(table != NULL, "service 0 table");
  if (table != NULL) check(table->StubOk(0) == ERROR_SUCCESS, "StubOk through the table");

  unsigned char out[8];
  memset(out, 0, sizeof out);
  DiocParams params;
  memset(&params, 0, sizeof params);
  params.ioControlCode = 1;
  params.outBuffer = out;
  params.outBytes = sizeof out;
  check(QuorvelIoControl(&params) == ERROR_SUCCESS, "version query result");
  uint32_t version, signature;
  memcpy(&version, out, 4);
  memcpy(&signature, out + 4, 4);
  check(version == QUORVEL_INTERFACE_VERSION, "version query version");
  check(signature == QUORVEL_DEVICE_SIGNATURE, "version query signature");

  if (failures == 0) printf("outside: ok\n");
  return failures == 0 ? 0 : 1;
}
