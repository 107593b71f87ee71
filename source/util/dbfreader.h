#pragma once
// Reader of table files in the dBase III layout: a 32-byte header, 32-byte
// field descriptors, then fixed-length records of text fields. The whole file
// is read into memory; values come back by field name and record number
// (from 1) as the record's text, trailing blanks included. Diagnostics are
// lines beginning "[ERROR]" on standard output.
//
// Every length, count and offset of the header is checked against the data
// before use: a file whose fields do not fit its records or whose records do
// not fit the file is refused.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace VeloBase {

struct DbfField {
  char name[11];       // at most 10 characters, trailing blanks removed
  char type;           // 'C' character, 'M' memo, others as the file has them
  std::uint8_t length;
  std::uint8_t decimals;
  std::int16_t width;  // 'C': decimals * 256 + length; otherwise length
  std::int32_t offset; // position in the record; the first field is at 1
};

class DbfReader {
 public:
  static constexpr std::size_t kMaxFileSize = 104857600;  // 100 MiB

  DbfReader();                             // a buffer of kMaxFileSize bytes
  explicit DbfReader(std::size_t capacity);  // files of at most capacity bytes
  ~DbfReader();
  DbfReader(const DbfReader&) = delete;
  DbfReader& operator=(const DbfReader&) = delete;

  // Reads the whole file and its header.
  bool open(const char* path);
  // Reads at most max_bytes (and at most the capacity) and opens them as a
  // table of exactly one record.
  bool open_partial(const char* path, std::size_t max_bytes);
  // Header length + record length of the file: the bytes open_partial needs
  // for the first record. The reader is left closed.
  bool header_and_first_record_size(const char* path, std::size_t* out);
  void close();

  // The field's text in the record, valid until the next record read through
  // this reader; the empty text (width 0) for a deleted record; null with a
  // message on any failure.
  const char* get_field(const char* name, int record, short* width);
  // As get_field, silent for a closed reader, a bad record number or an
  // unknown field, and with the value also for a deleted record.
  const char* get_field_ex(const char* name, int record, short* width, bool* deleted);
  // 1 deleted, 0 not, -1 closed, record number out of range or unreadable.
  int is_deleted(int record);
  // First record from start on whose field agrees with value in the first n
  // characters, or 0.
  int find_first(const char* name, int start, const char* value, short n);
  // On a file sorted by the field: the first record in [low, high] (0 means
  // 1 and the record count) whose field is not below value in the first n
  // characters, or 0.
  int find_lower_bound(const char* name, int low, int high, const char* value, short n);
  DbfField* find_field(const char* name);

  int record_count() const { return m_record_count; }
  int record_length() const { return m_record_length; }
  int field_count() const { return m_field_count; }
  int update_year() const { return 1900 + m_year; }
  int update_month() const { return m_month; }
  int update_day() const { return m_day; }
  DbfField* fields(short* count);

 private:
  enum class Mode { Whole, Partial, SizeOnly };
  bool load(const char* path, Mode mode, std::size_t max_bytes, std::size_t* first_record_size);
  bool read_file(const char* path, Mode mode, std::size_t max_bytes);
  bool build_fields();
  char* read_record(int record);
  const char* field_text(const DbfField& field, char* data, short* width);

  std::int32_t m_record_count = 0;
  std::uint8_t m_year = 0;
  std::uint8_t m_month = 0;
  std::uint8_t m_day = 0;
  std::int32_t m_record_length = 0;
  std::int16_t m_field_count = 0;
  std::unique_ptr<DbfField[]> m_fields;
  bool m_open = false;
  std::uint8_t m_version = 0;
  std::unique_ptr<char[]> m_record_buffer;  // record length + 1 bytes
  std::int32_t m_header_length = 0;
  std::uint64_t m_size = 0;                 // bytes held in the file buffer
  std::size_t m_capacity;
  std::unique_ptr<char[]> m_file_buffer;
};

// Host byte order, found once: 1 little-endian, 2 big-endian.
void detect_byte_order();
// NUL at text[length], then trailing blanks replaced by NULs.
void trim_right_blanks(char* text, int length);
void swap_bytes_2(std::uint8_t* p);
void swap_bytes_4(std::uint8_t* p);
// -1, 0 or 1 by the comparison of at most n characters.
int compare_prefix(const char* a, const char* b, int n);

}  // namespace VeloBase
