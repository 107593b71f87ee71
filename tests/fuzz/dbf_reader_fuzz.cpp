// Fuzz target: a table file in the dBase layout read by DbfReader, whole and
// as the first record only, with every field of every record looked up.
//
// Input: the file's bytes.
//
// Promises checked: an opened table's fields lie inside its records (offset
// from 1, widths adding up) and carry names that end in NUL inside 11 bytes;
// every text handed out ends in NUL right after the field's width (the empty
// text for a deleted record); records outside 1 .. count give nothing; a
// search returns 0 or a record whose text agrees with the value; a lower
// bound lies in its range.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "util/dbfreader.h"

namespace {

using VeloBase::DbfField;
using VeloBase::DbfReader;

void remove_table();

const std::string& file_path() {
  // Never destroyed: the clean-up at exit still reads it.
  static const std::string& path = *new std::string([] {
    std::atexit(remove_table);  // the folder goes with the process
    char name[] = "/dev/shm/velo-fuzz-dbf-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      char fallback[] = "/tmp/velo-fuzz-dbf-XXXXXX";
      FUZZ_CHECK(mkdtemp(fallback) != nullptr, "a folder for the table file");
      return std::string(fallback) + "/table.dbf";
    }
    return std::string(name) + "/table.dbf";
  }());
  return path;
}

void remove_table() {
  const std::string& path = file_path();
  std::remove(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

void check_table(DbfReader& reader) {
  short count = 0;
  DbfField* fields = reader.fields(&count);
  FUZZ_CHECK(count == reader.field_count() && count >= 0, "the field count");
  int offset = 1;
  for (int i = 0; i < count; ++i) {
    const DbfField& f = fields[i];
    FUZZ_CHECK(velofuzz::ends_inside(f.name, sizeof f.name), "a field name ends in NUL inside 11 bytes");
    FUZZ_CHECK(f.offset == offset && f.width >= 0 && f.offset + f.width <= reader.record_length(),
               "a field lies inside the record, after the one before");
    offset += f.width;
  }
  const int records = reader.record_count();
  FUZZ_CHECK(records >= 0, "the record count");
  const int last = records < 64 ? records : 64;  // enough to reach every path
  for (int i = 0; i < count && i < 8; ++i) {
    // A name looks up its first field (two fields may share a name).
    const DbfField* found_field = reader.find_field(fields[i].name);
    FUZZ_CHECK(found_field != nullptr && found_field <= &fields[i] && std::strcmp(found_field->name, fields[i].name) == 0,
               "a field is found by its name");
    const DbfField& f = *found_field;
    for (int k = 1; k <= last; ++k) {
      short width = -1;
      bool deleted = false;
      const char* text = reader.get_field_ex(f.name, k, &width, &deleted);
      if (text != nullptr) {
        FUZZ_CHECK(width == f.width && text[width] == '\0', "a field's text ends right after its width");
        FUZZ_CHECK(reader.is_deleted(k) == (deleted ? 1 : 0), "the deletion flag");
      }
      const char* plain = reader.get_field(f.name, k, &width);
      if (plain != nullptr) {
        FUZZ_CHECK(deleted ? (width == 0 && plain[0] == '\0') : (width == f.width && plain[width] == '\0'),
                   "get_field's text: empty for a deleted record, else the field ended by NUL");
      }
    }
    FUZZ_CHECK(reader.get_field(f.name, 0, nullptr) == nullptr && reader.get_field(f.name, records + 1, nullptr) == nullptr,
               "no record 0 and none past the count");
    if (records > 0) {
      short width = 0;
      const char* probe = reader.get_field(f.name, (records + 1) / 2, &width);
      const std::string value = probe != nullptr ? std::string(probe) : std::string("A");
      const short n = static_cast<short>(value.size());
      const int found = reader.find_first(f.name, 1, value.c_str(), n);
      if (found != 0) {
        const char* text = reader.get_field(f.name, found, &width);
        FUZZ_CHECK(found >= 1 && found <= records && text != nullptr && std::strncmp(text, value.c_str(), n) == 0,
                   "find_first returns a record that agrees");
      }
      const int bound = reader.find_lower_bound(f.name, 0, 0, value.c_str(), n);
      FUZZ_CHECK(bound >= 0 && bound <= records, "a lower bound lies in its range");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DbfReader* reader = new DbfReader(1 << 20);  // the buffer is reused from file to file
  const std::string& path = file_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "the table file can be written");
  if (size != 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  if (reader->open(path.c_str())) check_table(*reader);
  std::size_t first = 0;
  if (reader->header_and_first_record_size(path.c_str(), &first)) {
    if (reader->open_partial(path.c_str(), first)) {
      FUZZ_CHECK(reader->record_count() == 1, "a partial table has one record");
      check_table(*reader);
    }
  }
  reader->close();
  return 0;
}
