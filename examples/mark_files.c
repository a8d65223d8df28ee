/* The C interface: mounts the volume FOLDER, copies FILE into it, marks the
 * copy with the extra attribute bit, lists the volume, then finds the
 * marked files.
 *
 * usage: mark_files FOLDER FILE   (Linux paths; FOLDER is made when missing) */
#include <quorvel/quorvel.h>
#include <stdio.h>
#include <string.h>

static const FunctionTable *ops;

static int fail(const char *what, uint32_t error) {
  fprintf(stderr, "%s: %s (%s)\n", what, QuorvelErrorName(error), QuorvelErrorMessage(error));
  return 1;
}

/* Copies the Linux file source into the volume as name. */
static uint32_t copy_in(uint32_t volume, const char *source, const char *name) {
  FILE *in = fopen(source, "rb");
  if (in == NULL) return ERROR_FILE_NOT_FOUND;
  uint32_t file = 0, taken = 0;
  uint32_t error =
      ops->FileOpen(volume, name, OPEN_ACCESS_WRITEONLY, ACTION_CREATENEW | ACTION_REPLACEEXISTING,
                    FILE_ATTRIBUTE_ARCHIVE, &file, &taken);
  char buffer[4096];
  size_t n;
  while (error == ERROR_SUCCESS && (n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    uint32_t done = 0;
    error = ops->FileWrite(file, buffer, (uint32_t)n, &done);
  }
  fclose(in);
  if (file != 0) {
    uint32_t closed = ops->FileClose(file);
    if (error == ERROR_SUCCESS) error = closed;
  }
  return error;
}

/* Prints every file that a search with these attributes finds. */
static uint32_t list(uint32_t volume, const char *title, uint32_t attributes) {
  EntryInfo entry;
  uint32_t find = 0;
  printf("%s:\n", title);
  uint32_t error = ops->FindFirst(volume, "*.*", attributes, &entry, &find);
  while (error == ERROR_SUCCESS) {
    printf("  %-24s %8u bytes  attributes 0x%02X\n", entry.name, entry.size, entry.attributes);
    error = ops->FindNext(find);
  }
  if (find != 0) ops->FindClose(find);
  /* The end of a search, or a search that found nothing. */
  return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FOLDER FILE\n", argv[0]);
    return 2;
  }
  QuorvelGetFunctionTable(&ops);
  char folder[260];
  uint32_t error = QuorvelHostPathFromLinux(argv[1], folder, sizeof folder);
  if (error != ERROR_SUCCESS) return fail(argv[1], error);
  /* A missing folder is made a volume first. VolumeCreate is for new
   * folders only: on a volume it would start an empty store, and the marks
   * kept there would be lost. */
  uint32_t volume = 0;
  error = ops->VolumeMount(folder, 0, &volume);
  if (error == ERROR_PATH_NOT_FOUND) {
    error = ops->VolumeCreate(folder, 0);
    if (error == ERROR_SUCCESS) error = ops->VolumeMount(folder, 0, &volume);
  }
  if (error != ERROR_SUCCESS) return fail(folder, error);

  /* The copy's name: the file's own, in upper case. */
  const char *base = strrchr(argv[2], '/') ? strrchr(argv[2], '/') + 1 : argv[2];
  char name[64];
  snprintf(name, sizeof name, "COPIES\\%s", base);
  for (char *c = name; *c; ++c) *c = (char)(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);

  error = copy_in(volume, argv[2], name);
  if (error == ERROR_SUCCESS) {
    uint32_t attributes = FILE_ATTRIBUTE_ARCHIVE | QUORVEL_ATTRIBUTE_EXTRA;
    error = ops->NameAttributes(volume, name, 1, &attributes); /* op 1: set */
  }
  if (error == ERROR_SUCCESS) error = list(volume, "all files", FILE_ATTRIBUTE_HIDDEN);
  if (error == ERROR_SUCCESS) error = list(volume, "marked files", QUORVEL_ATTRIBUTE_EXTRA);
  uint32_t unmounted = ops->VolumeUnmount(volume);
  if (error == ERROR_SUCCESS) error = unmounted;
  return error == ERROR_SUCCESS ? 0 : fail(name, error);
}
