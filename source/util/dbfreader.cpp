#include "util/dbfreader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace VeloBase {
namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDescriptorSize = 32;
constexpr char kDeletedFlag = '*';

std::atomic<int> g_byte_order{0};  // 0 not yet known, 1 little-endian, 2 big-endian

// A little-endian file value, swapped on a big-endian host.
template <typename T>
T read_value(const char* p) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (g_byte_order.load(std::memory_order_relaxed) == 2) {
    if constexpr (sizeof(T) == 2) swap_bytes_2(bytes);
    else swap_bytes_4(bytes);
  }
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

bool known_version(std::uint8_t version) { return version == 0x03 || version == 0x83 || version == 0xF5; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void detect_byte_order() {
  const std::uint16_t probe = 1;
  std::uint8_t first;
  std::memcpy(&first, &probe, 1);
  g_byte_order.store(first == 1 ? 1 : 2, std::memory_order_relaxed);
}

void trim_right_blanks(char* text, int length) {
  text[length] = '\0';
  for (int i = length - 1; i >= 0 && text[i] == ' '; --i) text[i] = '\0';
}

void swap_bytes_2(std::uint8_t* p) { std::swap(p[0], p[1]); }

void swap_bytes_4(std::uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

int compare_prefix(const char* a, const char* b, int n) {
  const int c = std::strncmp(a, b, static_cast<std::size_t>(std::max(n, 0)));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

DbfReader::DbfReader() : DbfReader(kMaxFileSize) {}

DbfReader::DbfReader(std::size_t capacity) : m_capacity(capacity), m_file_buffer(new char[capacity]) {}

DbfReader::~DbfReader() { close(); }

void DbfReader::close() {
  if (!m_open) return;
  m_fields.reset();
  m_record_buffer.reset();
  m_open = false;
  m_size = 0;
}

bool DbfReader::read_file(const char* path, Mode mode, std::size_t max_bytes) {
  std::unique_ptr<std::FILE, FileCloser> file(path ? std::fopen(path, "rbe") : nullptr);
  if (!file) return false;
  if (mode == Mode::Partial) {
    // One read of at most max bytes (a 32-bit count) and the capacity.
    const std::size_t want = std::min<std::size_t>({max_bytes, UINT32_MAX, m_capacity});
    m_size = std::fread(m_file_buffer.get(), 1, want, file.get());
    return true;
  }
  const std::size_t limit = std::min(m_capacity, kMaxFileSize);
  while (m_size < limit) {
    const std::size_t got = std::fread(m_file_buffer.get() + m_size, 1, limit - m_size, file.get());
    if (got == 0) break;
    m_size += got;
  }
  char probe[65536];
  std::size_t more = std::fread(probe, 1, sizeof probe, file.get());
  if (more == 0) return true;
  // Too large: count the rest for the message; nothing goes into the buffer.
  for (std::size_t got = more; got != 0; more += got) got = std::fread(probe, 1, sizeof probe, file.get());
  std::printf("[ERROR] file too large. file_size = %ld\n", static_cast<long>(m_size + more));
  m_size = 0;
  return false;
}

bool DbfReader::load(const char* path, Mode mode, std::size_t max_bytes, std::size_t* first_record_size) {
  close();
  m_size = 0;
  if (g_byte_order.load(std::memory_order_relaxed) == 0) detect_byte_order();
  if (!read_file(path, mode, max_bytes)) return false;

  const char* data = m_file_buffer.get();
  if (m_size < kHeaderSize) {
    std::printf("[ERROR]bad header, file_size = %ld\n", static_cast<long>(m_size));
    return false;
  }
  m_version = static_cast<std::uint8_t>(data[0]);
  m_year = static_cast<std::uint8_t>(data[1]);
  m_month = static_cast<std::uint8_t>(data[2]);
  m_day = static_cast<std::uint8_t>(data[3]);
  const std::uint32_t record_count = mode == Mode::Partial ? 1 : read_value<std::uint32_t>(data + 4);
  m_header_length = read_value<std::uint16_t>(data + 8);
  m_record_length = read_value<std::uint16_t>(data + 10);
  if (mode == Mode::SizeOnly) {
    if (first_record_size) *first_record_size = static_cast<std::size_t>(m_header_length + m_record_length);
    return true;
  }

  // Computed in 64 bits, so no count can wrap the test.
  const std::uint64_t needed = static_cast<std::uint64_t>(m_header_length) +
                               static_cast<std::uint64_t>(m_record_length) * record_count;
  if (m_size < needed || record_count > INT32_MAX || !known_version(m_version)) return false;
  m_record_count = static_cast<std::int32_t>(record_count);
  if (static_cast<std::size_t>(m_header_length) < kHeaderSize) {
    std::printf("[ERROR]bad header, header length = %d\n", static_cast<int>(m_header_length));
    return false;
  }
  if (m_record_length < 1) {  // not even the deletion flag
    std::printf("[ERROR]bad header, record length = %d\n", static_cast<int>(m_record_length));
    return false;
  }
  if (!build_fields()) return false;
  m_record_buffer.reset(new char[static_cast<std::size_t>(m_record_length) + 1]);
  m_open = true;
  return true;
}

bool DbfReader::build_fields() {
  m_field_count = static_cast<std::int16_t>(m_header_length / kDescriptorSize - 1);
  m_fields.reset(new DbfField[static_cast<std::size_t>(m_field_count)]);
  std::int32_t offset = 1;  // after the deletion flag
  for (int i = 0; i < m_field_count; ++i) {
    const char* d = m_file_buffer.get() + kHeaderSize + kDescriptorSize * static_cast<std::size_t>(i);
    DbfField& f = m_fields[static_cast<std::size_t>(i)];
    std::memcpy(f.name, d, 10);
    trim_right_blanks(f.name, static_cast<int>(strnlen(d, 10)));
    f.type = d[11];
    f.length = static_cast<std::uint8_t>(d[16]);
    f.decimals = static_cast<std::uint8_t>(d[17]);
    const std::int32_t width = f.type == 'C' ? f.decimals * 256 + f.length : f.length;
    // Every field must lie inside the record, its width must fit a short.
    if (width > INT16_MAX || offset + width > m_record_length) {
      std::printf("[ERROR]bad header, field %s past the record length = %d\n", f.name,
                  static_cast<int>(m_record_length));
      m_fields.reset();
      return false;
    }
    f.width = static_cast<std::int16_t>(width);
    f.offset = offset;
    offset += width;
  }
  return true;
}

bool DbfReader::open(const char* path) { return load(path, Mode::Whole, 0, nullptr); }

bool DbfReader::open_partial(const char* path, std::size_t max_bytes) {
  return load(path, Mode::Partial, max_bytes, nullptr);
}

bool DbfReader::header_and_first_record_size(const char* path, std::size_t* out) {
  const bool read = load(path, Mode::SizeOnly, 0, out);
  m_size = 0;
  return read;
}

DbfField* DbfReader::find_field(const char* name) {
  if (!m_open || !name) return nullptr;
  for (int i = 0; i < m_field_count; ++i)
    if (std::strcmp(m_fields[static_cast<std::size_t>(i)].name, name) == 0) return &m_fields[static_cast<std::size_t>(i)];
  return nullptr;
}

DbfField* DbfReader::fields(short* count) {
  if (count) *count = m_field_count;
  return m_fields.get();
}

// Copies record k (checked by the caller) into the record buffer.
char* DbfReader::read_record(int record) {
  const std::uint64_t position = static_cast<std::uint64_t>(m_header_length) +
                                 static_cast<std::uint64_t>(record - 1) * static_cast<std::uint64_t>(m_record_length);
  if (position > m_size) {
    std::printf("[ERROR]record position out of range\n");
    return nullptr;
  }
  if (position + static_cast<std::uint64_t>(m_record_length) > m_size) {
    std::printf("[ERROR]record length out of range\n");
    return nullptr;
  }
  std::memcpy(m_record_buffer.get(), m_file_buffer.get() + position, static_cast<std::size_t>(m_record_length));
  return m_record_buffer.get();
}

// The field ended by a NUL in the record buffer; null for a memo field.
const char* DbfReader::field_text(const DbfField& field, char* data, short* width) {
  if (width) *width = field.width;
  data[field.offset + field.width] = '\0';
  if (field.type == 'M') {
    std::printf("[ERROR]record type is memo, which is unsupported\n");
    return nullptr;
  }
  return data + field.offset;
}

const char* DbfReader::get_field(const char* name, int record, short* width) {
  if (!m_open) {
    std::printf("[ERROR]file not opened\n");
    return nullptr;
  }
  if (record < 1 || record > m_record_count) {
    std::printf("[ERROR]record no out of range\n");
    return nullptr;
  }
  const DbfField* field = find_field(name);
  if (!field) {
    std::printf("[ERROR]field not found, fieldName = %s\n", name ? name : "");
    return nullptr;
  }
  char* data = read_record(record);
  if (!data) return nullptr;
  if (data[0] == kDeletedFlag) {
    if (width) *width = 0;
    return "";
  }
  return field_text(*field, data, width);
}

const char* DbfReader::get_field_ex(const char* name, int record, short* width, bool* deleted) {
  if (!m_open || record < 1 || record > m_record_count) return nullptr;
  const DbfField* field = find_field(name);
  if (!field) return nullptr;
  char* data = read_record(record);
  if (!data) return nullptr;
  if (deleted) *deleted = data[0] == kDeletedFlag;
  return field_text(*field, data, width);
}

int DbfReader::is_deleted(int record) {
  if (!m_open || record < 1 || record > m_record_count) return -1;
  const char* data = read_record(record);
  if (!data) return -1;
  return data[0] == kDeletedFlag ? 1 : 0;
}

int DbfReader::find_first(const char* name, int start, const char* value, short n) {
  if (!m_open || start < 1 || start > m_record_count) return 0;
  for (int k = start; k <= m_record_count; ++k) {
    short width;
    const char* text = get_field(name, k, &width);
    if (text && compare_prefix(text, value, n) == 0) return k;
  }
  return 0;
}

int DbfReader::find_lower_bound(const char* name, int low, int high, const char* value, short n) {
  if (!m_open) return 0;
  if (low == 0) low = 1;
  if (high == 0) high = m_record_count;
  if (low < 1 || low > high || high > m_record_count) return 0;
  const int last = high;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    short width;
    const char* text = get_field(name, mid, &width);
    // A record without text counts as below value.
    if (!text || compare_prefix(value, text, n) > 0) low = mid + 1;
    else high = mid - 1;
  }
  return low <= last ? low : 0;
}

}  // namespace VeloBase
