/*
 * Builds small dBase tables in memory, writes them to a temporary directory and reads them back
 * through DbfReader. Table turns its fields and records into file bytes, and its optional header
 * values let a test make the header disagree with the data that follows. The fixture supplies the
 * directory, a function that stores the bytes and one that captures printed messages, because the
 * reader reports many errors on standard output and the tests compare that text exactly. Record
 * numbers start at 1, and a reader has to open a table successfully before it can return any
 * field.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/dbfreader.h"

using VeloBase::DbfField;
using VeloBase::DbfReader;
namespace fs = std::filesystem;

namespace {

struct FieldDef {
  std::string name;  // written into the 11 name bytes, NUL-padded
  char type;
  std::uint8_t length;
  std::uint8_t decimals;
  // For a character field the decimals byte is the high byte of the width, which allows more than
  // 255: length 44 with decimals 1 is 256 + 44 = 300. Other types use the length byte alone.
  int width() const { return type == 'C' ? decimals * 256 + length : length; }
};

struct Record {
  bool deleted;
  std::vector<std::string> values;  // blank-padded to each field's width
};

// A dBase III table; the header values can be overridden to corrupt it.
struct Table {
  std::uint8_t version = 0x03;
  // The year is stored as an offset from 1900, so 130 stands for 2030.
  std::uint8_t year = 130, month = 2, day = 22;
  std::vector<FieldDef> fields;
  std::vector<Record> records;
  // Left empty, these three are computed from fields and records. A value set here goes into the
  // header alone, while the bytes after it stay as they would have been.
  std::optional<std::uint32_t> record_count;
  std::optional<std::uint16_t> header_length, record_length;

  std::string bytes() const {
    // Starts at 1 for the deletion mark that precedes the fields of each record.
    int rl = 1;
    for (const auto& f : fields) rl += f.width();
    // A 32-byte header, 32 bytes per field descriptor and one terminator byte: three fields give
    // 129.
    const std::uint16_t hl = header_length.value_or(static_cast<std::uint16_t>(32 + 32 * fields.size() + 1));
    std::string out(32, '\0');
    out[0] = static_cast<char>(version);
    out[1] = static_cast<char>(year);
    out[2] = static_cast<char>(month);
    out[3] = static_cast<char>(day);
    put(out, 4, record_count.value_or(static_cast<std::uint32_t>(records.size())), 4);
    put(out, 8, hl, 2);
    put(out, 10, record_length.value_or(static_cast<std::uint16_t>(rl)), 2);
    for (const auto& f : fields) {
      std::string d(32, '\0');
      // As many bytes are taken out as are put in, so the descriptor stays 32 long and the fixed
      // positions below remain right. A shorter name leaves NULs behind it.
      d.replace(0, std::min<size_t>(f.name.size(), 11), f.name.substr(0, 11));
      d[11] = f.type;
      d[16] = static_cast<char>(f.length);
      d[17] = static_cast<char>(f.decimals);
      out += d;
    }
    out += '\x0D';
    for (const auto& r : records) {
      out += r.deleted ? '*' : ' ';
      for (size_t i = 0; i < fields.size(); ++i) {
        std::string v = i < r.values.size() ? r.values[i] : "";
        // Pads short values with blanks and cuts long ones. A missing value becomes all blanks, so
        // each record has the full width whatever the test supplied.
        v.resize(static_cast<size_t>(fields[i].width()), ' ');
        out += v;
      }
    }
    // The end-of-file mark makes the file one byte longer than header and records together.
    out += '\x1A';
    return out;
  }

  // Stores the lowest n bytes of v, least significant first, over bytes that must already exist:
  // 300 in two bytes becomes 0x2C, 0x01.
  static void put(std::string& s, size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  }
};

Table sample() {
  Table t;
  // The deleted second record and the memo field exist for the cases that treat them specially. A
  // record takes 1 + 6 + 300 + 10 = 317 bytes.
  t.fields = {{"CODE", 'C', 6, 0}, {"NAME", 'C', 44, 1}, {"NOTE", 'M', 10, 0}};
  t.records = {{false, {"600000", "first", "m1"}},
               {true, {"600001", "gone", "m2"}},
               {false, {"600002", "third", "m3"}}};
  return t;
}

class DbfReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs going on at the same time out of each other's files.
    m_dir = fs::path(testing::TempDir()) /
            ("dbf_" + std::to_string(getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = m_dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path. Writing to the same name again replaces the earlier content.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // What the call printed to standard output.
  static std::string output_of(const std::function<void()>& call) {
    // GoogleTest allows one capture of standard output at a time, so a call passed in here must
    // not use output_of itself.
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
  }

  fs::path m_dir;
};

}  // namespace

TEST_F(DbfReaderTest, OpensTheKnownVersionsOnly) {
  const struct {
    std::uint8_t version;
    bool opens;
  } cases[] = {{0x03, true}, {0x83, true}, {0xF5, true}, {0x30, false}, {0x04, false}};
  for (const auto& c : cases) {
    Table t = sample();
    t.version = c.version;
    const std::string path = write("v.dbf", t.bytes());
    DbfReader reader(4096);
    bool opened = false;
    EXPECT_EQ(output_of([&] { opened = reader.open(path.c_str()); }), "");  // refused silently
    EXPECT_EQ(opened, c.opens) << int(c.version);
  }
}

TEST_F(DbfReaderTest, HeaderFieldsAndValues) {
  Table t = sample();
  t.fields.push_back({"ABCDEFGHIJK", 'N', 3, 0});  // an 11-character name is cut to 10
  t.fields.push_back({"PAD  ", 'C', 2, 0});         // trailing blanks removed
  t.fields.erase(t.fields.begin() + 2);             // no memo here
  // Rebuilds each row to match the changed field list: the memo value goes and the two new columns
  // gain one. Values are matched to fields by position, so the two lists have to stay in step.
  for (auto& r : t.records) r.values = {r.values[0], r.values[1], "42", "xy"};
  const std::string path = write("t.dbf", t.bytes());
  DbfReader reader(1 << 20);
  ASSERT_TRUE(reader.open(path.c_str()));
  EXPECT_EQ(reader.record_count(), 3);
  EXPECT_EQ(reader.field_count(), 4);
  EXPECT_EQ(reader.record_length(), 1 + 6 + 300 + 3 + 2);
  EXPECT_EQ(reader.update_year(), 2030);
  EXPECT_EQ(reader.update_month(), 2);
  EXPECT_EQ(reader.update_day(), 22);

  short count = 0;
  const DbfField* fields = reader.fields(&count);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(fields[0].name, "CODE");
  // Offsets count from the start of the record, where byte 0 is the deletion mark. The next ones
  // follow from the widths: 1 + 6 = 7 and 7 + 300 = 307.
  EXPECT_EQ(fields[0].offset, 1);
  EXPECT_EQ(fields[1].width, 300);  // 'C', length 44, decimals 1
  EXPECT_EQ(fields[1].offset, 7);
  EXPECT_STREQ(fields[2].name, "ABCDEFGHIJ");
  EXPECT_EQ(fields[2].offset, 307);
  // The lookup returns a pointer into the same array that fields() exposes, and it compares names
  // exactly, so case and trailing blanks matter.
  EXPECT_EQ(reader.find_field("PAD"), &fields[3]);
  EXPECT_EQ(reader.find_field("PAD  "), nullptr);
  EXPECT_EQ(reader.find_field("code"), nullptr);

  short width = -1;
  EXPECT_STREQ(reader.get_field("CODE", 1, &width), "600000");
  EXPECT_EQ(width, 6);
  const char* name = reader.get_field("NAME", 3, &width);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(std::string(name), "third" + std::string(295, ' '));  // trailing blanks kept
  EXPECT_STREQ(reader.get_field("ABCDEFGHIJ", 3, &width), "42 ");
  // A caller that does not need the width may pass a null pointer.
  EXPECT_STREQ(reader.get_field("PAD", 3, nullptr), "xy");

  // A header of two descriptors and the terminator: 97 bytes, two fields.
  Table two;
  two.fields = {{"A", 'C', 1, 0}, {"B", 'C', 1, 0}};
  two.records = {{false, {"a", "b"}}};
  ASSERT_TRUE(reader.open(write("two.dbf", two.bytes()).c_str()));  // a new open replaces the table
  EXPECT_EQ(reader.field_count(), 2);
  EXPECT_STREQ(reader.get_field("B", 1, &width), "b");
  EXPECT_EQ(reader.record_count(), 1);
}

TEST_F(DbfReaderTest, DeletedRecords) {
  DbfReader reader(4096);
  ASSERT_TRUE(reader.open(write("d.dbf", sample().bytes()).c_str()));
  short width = -1;
  // A deleted record gives empty text and width 0, which keeps it apart from an error, where the
  // result is a null pointer. get_field_ex returns the stored text instead and reports the
  // deletion through its flag.
  EXPECT_STREQ(reader.get_field("CODE", 2, &width), "");
  EXPECT_EQ(width, 0);
  bool deleted = false;
  EXPECT_STREQ(reader.get_field_ex("CODE", 2, &width, &deleted), "600001");
  EXPECT_TRUE(deleted);
  EXPECT_EQ(width, 6);
  EXPECT_STREQ(reader.get_field_ex("CODE", 3, &width, &deleted), "600002");
  // The flag was true from the call before, so it has to be written for live records too.
  EXPECT_FALSE(deleted);
  EXPECT_EQ(reader.is_deleted(2), 1);
  EXPECT_EQ(reader.is_deleted(1), 0);
  // A record number out of range and a closed reader both give -1, so testing the result as a
  // plain true or false would take them for deleted.
  EXPECT_EQ(reader.is_deleted(0), -1);
  EXPECT_EQ(reader.is_deleted(4), -1);
  reader.close();
  EXPECT_EQ(reader.is_deleted(1), -1);
}

TEST_F(DbfReaderTest, ErrorMessages) {
  const std::string path = write("e.dbf", sample().bytes());
  DbfReader reader(4096);
  short width;
  bool deleted;
  EXPECT_EQ(output_of([&] { EXPECT_EQ(reader.get_field("CODE", 1, &width), nullptr); }), "[ERROR]file not opened\n");
  // Before a table is open, get_field_ex fails without the message that get_field prints.
  EXPECT_EQ(output_of([&] { EXPECT_EQ(reader.get_field_ex("CODE", 1, &width, &deleted), nullptr); }), "");
  ASSERT_TRUE(reader.open(path.c_str()));
  const struct {
    const char* field;
    int record;
    const char* message;
  } cases[] = {
      {"CODE", 0, "[ERROR]record no out of range\n"},
      {"CODE", 4, "[ERROR]record no out of range\n"},
      {"NOPE", 1, "[ERROR]field not found, fieldName = NOPE\n"},
      {"NOTE", 1, "[ERROR]record type is memo, which is unsupported\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_of([&] { EXPECT_EQ(reader.get_field(c.field, c.record, &width), nullptr); }), c.message);
  }
  // The silent variant: no message for a bad record number or an unknown field.
  EXPECT_EQ(output_of([&] { EXPECT_EQ(reader.get_field_ex("CODE", 0, &width, &deleted), nullptr); }), "");
  EXPECT_EQ(output_of([&] { EXPECT_EQ(reader.get_field_ex("NOPE", 1, &width, &deleted), nullptr); }), "");

  // Files larger than the buffer are refused, nothing written past it.
  const std::string bytes = sample().bytes();
  // A file may fill the buffer to the last byte: a capacity equal to the file size is enough, and
  // one byte less is refused.
  DbfReader exact(bytes.size()), small(bytes.size() - 1);
  EXPECT_TRUE(exact.open(path.c_str()));
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(small.open(path.c_str())); }),
            "[ERROR] file too large. file_size = " + std::to_string(bytes.size()) + "\n");
  EXPECT_EQ(output_of([&] { EXPECT_EQ(small.get_field("CODE", 1, &width), nullptr); }), "[ERROR]file not opened\n");
  EXPECT_FALSE(reader.open((m_dir / "missing.dbf").c_str()));
  EXPECT_FALSE(reader.open(nullptr));
}

TEST_F(DbfReaderTest, HundredMebibyteLimit) {
  // Sparse files: a valid header, then zeros up to the size.
  Table t;
  t.fields = {{"A", 'C', 1, 0}};
  const std::string header = t.bytes();
  const std::string path = write("big.dbf", header);
  DbfReader reader;  // default capacity: 100 MiB
  // 100 * 1024 * 1024 bytes exactly, the largest size accepted. The header announces no records,
  // so the zeros added after it are never read as data.
  fs::resize_file(path, 104857600);
  EXPECT_TRUE(reader.open(path.c_str()));
  fs::resize_file(path, 104857601);
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(reader.open(path.c_str())); }),
            "[ERROR] file too large. file_size = 104857601\n");
  // A larger buffer does not raise the limit.
  DbfReader larger(104857600 + 16);
  // The buffer could hold this file with 15 bytes to spare, so the refusal comes from the fixed
  // limit and not from the capacity.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(larger.open(path.c_str())); }),
            "[ERROR] file too large. file_size = 104857601\n");
}

TEST_F(DbfReaderTest, LinearAndBinarySearch) {
  Table t;
  t.fields = {{"CODE", 'C', 6, 0}, {"NOTE", 'M', 10, 0}};
  for (const char* code : {"100", "200", "200", "300", "310", "400"}) t.records.push_back({false, {code, ""}});
  t.records.push_back({true, {"999", ""}});  // deleted record 7 reads as the empty text
  DbfReader reader(4096);
  ASSERT_TRUE(reader.open(write("s.dbf", t.bytes()).c_str()));

  // The arguments after the field are the first record to look at, the text, and how many
  // characters to compare. With a length of 1, "3" matches "300", and the starting record itself
  // is included.
  EXPECT_EQ(reader.find_first("CODE", 1, "200", 3), 2);
  EXPECT_EQ(reader.find_first("CODE", 3, "200", 3), 3);
  EXPECT_EQ(reader.find_first("CODE", 4, "200", 3), 0);
  EXPECT_EQ(reader.find_first("CODE", 1, "3", 1), 4);
  EXPECT_EQ(reader.find_first("CODE", 1, "300", 6), 0);  // the text has blanks after 300
  EXPECT_EQ(reader.find_first("CODE", 1, "300   ", 6), 4);
  // A start outside 1..7 finds nothing, and 0 can mean that because records count from 1.
  EXPECT_EQ(reader.find_first("CODE", 0, "100", 3), 0);
  EXPECT_EQ(reader.find_first("CODE", 8, "100", 3), 0);
  EXPECT_EQ(reader.find_first("CODE", 1, "999", 3), 0);  // deleted
  EXPECT_EQ(reader.find_first("CODE", 1, "", 3), 7);     // a deleted record's empty text
  // Records without text never match (each read reports why).
  int found = -1;
  // Six messages for seven records: the deleted one returns its empty text without the memo
  // complaint.
  EXPECT_EQ(output_of([&] { found = reader.find_first("NOTE", 1, "x", 1); }).size(),
            6 * std::strlen("[ERROR]record type is memo, which is unsupported\n"));
  EXPECT_EQ(found, 0);

  // The first record of 1..6 not below value.
  const struct {
    const char* value;
    // A zero bound leaves that end open, while a negative one, one past the last record or low
    // above high gives 0. The binary search relies on ascending values, and record 7 reads as
    // empty text after "400", so searches near the top name 6 as the high bound. "400" in 1..5
    // gives 0 because its record, 6, lies outside the range.
    int low, high, found;
  } lower_bounds[] = {
      {"200", 0, 0, 2}, {"150", 0, 0, 2}, {"100", 0, 0, 1}, {"050", 0, 0, 1}, {"300", 0, 0, 4},
      {"350", 0, 6, 6}, {"500", 0, 6, 0}, {"200", 3, 6, 3}, {"200", 4, 6, 4}, {"400", 1, 5, 0},
      {"100", 5, 4, 0}, {"100", -1, 0, 0}, {"100", 1, 8, 0},
  };
  for (const auto& c : lower_bounds)
    EXPECT_EQ(reader.find_lower_bound("CODE", c.low, c.high, c.value, 3), c.found)
        << c.value << " in [" << c.low << ", " << c.high << "]";
  // Records without text lie below every value.
  output_of([&] { found = reader.find_lower_bound("NOTE", 0, 6, "", 1); });
  EXPECT_EQ(found, 0);
  reader.close();
  EXPECT_EQ(reader.find_lower_bound("CODE", 0, 0, "100", 3), 0);
  EXPECT_EQ(reader.find_first("CODE", 1, "100", 3), 0);
}

TEST_F(DbfReaderTest, PartialOpenAndFirstRecordSize) {
  Table t = sample();
  t.version = 0x30;  // the size query does not test the version
  const std::string odd_version = write("p30.dbf", t.bytes());
  DbfReader reader(4096);
  size_t size = 0;
  ASSERT_TRUE(reader.header_and_first_record_size(odd_version.c_str(), &size));
  // The header takes 32 * 4 + 1 = 129 bytes and the first record 317, together 446. Passed to
  // open_partial below, this is the smallest size that yields a readable record.
  EXPECT_EQ(size, 32u * 4 + 1 + 1 + 6 + 300 + 10);
  short width;
  // Asking for the size does not open the table.
  EXPECT_EQ(output_of([&] { reader.get_field("CODE", 1, &width); }), "[ERROR]file not opened\n");

  const std::string path = write("p.dbf", sample().bytes());
  ASSERT_TRUE(reader.open_partial(path.c_str(), size));
  // The header still says 3, but the count is lowered to the records that fit in the bytes read.
  EXPECT_EQ(reader.record_count(), 1);
  EXPECT_STREQ(reader.get_field("CODE", 1, &width), "600000");
  EXPECT_EQ(output_of([&] { reader.get_field("CODE", 2, &width); }), "[ERROR]record no out of range\n");
  // One byte short of the first record: refused; a cut inside the header: refused with a message.
  EXPECT_FALSE(reader.open_partial(path.c_str(), size - 1));
  // 20 bytes do not even cover the 32-byte header, which is the case that prints a message.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(reader.open_partial(path.c_str(), 20)); }),
            "[ERROR]bad header, file_size = 20\n");
}

TEST_F(DbfReaderTest, CorruptHeadersAreRefused) {
  const struct {
    const char* what;
    std::function<std::string()> bytes;
    const char* message;  // the whole output, "" when refused silently
  } cases[] = {
      {"shorter than a header", [] { return std::string(10, '\x03'); }, "[ERROR]bad header, file_size = 10\n"},
      {"header length below 32",
       [] {
         Table t = sample();
         t.header_length = 16;
         return t.bytes();
       },
       "[ERROR]bad header, header length = 16\n"},
      {"header length past the file",
       [] {
         Table t = sample();
         t.header_length = 60000;
         return t.bytes();
       },
       ""},
      {"record count past the file",
       [] {
         Table t = sample();
         // The file has 129 + 3 * 317 + 1 = 1081 bytes, while four records would need 1397.
         t.record_count = 4;
         return t.bytes();
       },
       ""},
      {"record count wrapping 32-bit arithmetic",
       [] {
         Table t = sample();
         t.fields = {{"A", 'C', 7, 0}};  // record length 8
         t.record_count = 0x20000000;    // 8 * count = 2^32
         // In 32 bits the product would come out as 0 and seem to fit any file, so the size check
         // has to use wider arithmetic.
         return t.bytes();
       },
       ""},
      {"largest record count",
       [] {
         Table t = sample();
         t.record_count = 0xFFFFFFFF;
         return t.bytes();
       },
       ""},
      {"record length zero",
       [] {
         Table t;
         // With length zero, any record count would fit the file, so the size comparison cannot
         // catch this one and it needs its own test.
         t.record_length = 0;
         t.record_count = 5;
         return t.bytes();
       },
       "[ERROR]bad header, record length = 0\n"},
      {"fields longer than the record",
       [] {
         Table t = sample();
         // CODE occupies bytes 1 to 6 and still fits. NAME starts at 7 and needs 300 more, so it
         // is the first field named in the message.
         t.record_length = 10;
         return t.bytes() + std::string(100, ' ');
       },
       "[ERROR]bad header, field NAME past the record length = 10\n"},
      {"character field wider than a short",
       [] {
         Table t;
         // 200 * 256 + 255 = 51455, more than the 32767 a short can hold. The record length is
         // large enough for the field, so the width limit alone causes the refusal.
         t.fields = {{"WIDE", 'C', 255, 200}};  // width 51455
         t.record_length = 65535;
         t.record_count = 1;
         // The extra blanks make the file long enough for the announced record, so the size check
         // passes and the field check is reached.
         return t.bytes() + std::string(65535, ' ');
       },
       "[ERROR]bad header, field WIDE past the record length = 65535\n"},
  };
  for (const auto& c : cases) {
    const std::string path = write("c.dbf", c.bytes());
    DbfReader reader(1 << 20);
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(reader.open(path.c_str())) << c.what; }), c.message) << c.what;
    short width;
    // A refused open must leave the reader closed, with nothing of the bad table readable.
    EXPECT_EQ(output_of([&] { EXPECT_EQ(reader.get_field("CODE", 1, &width), nullptr); }), "[ERROR]file not opened\n");
  }

  // A header length of 65535 (negative as a short) with zeroed descriptors:
  // 2046 empty fields that all fit, read without leaving the buffer.
  Table t;
  t.header_length = 65535;
  // A record is then the deletion mark alone, and fields of width zero still fit behind it.
  t.record_length = 1;
  t.record_count = 1;
  std::string bytes = t.bytes();
  bytes.resize(65536 + 1, '\0');
  // The record starts right after the header, at index 65535, and a blank there marks it as live.
  bytes[65535] = ' ';
  DbfReader reader(1 << 20);
  ASSERT_TRUE(reader.open(write("h.dbf", bytes).c_str()));
  // The count follows from the header length: (65535 - 33) / 32 rounds down to 2046. The
  // terminator byte that bytes() put at index 32 does not end the list.
  EXPECT_EQ(reader.field_count(), 2046);
  EXPECT_EQ(reader.is_deleted(1), 0);
}
