// Writes the seed corpora of the fuzz targets: valid messages and files built
// with the system's own package writer, scrambler and wire records, one folder
// per target under the folder given.
//
//   fuzz_make_seeds OUT   ->  OUT/order_answer/..., OUT/zeph_channel/..., ...

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orderapi/wire/order_wire_meta.h"
#include "orderapi/wire/query_fields.def"
#include "orderapi/answer_rows.def"
#include "orderapi/response_decoders.h"
#include "zeph/zephpackage.h"

namespace {

using namespace ZIVOZUVUVERU;
using Bytes = std::vector<std::uint8_t>;

// Root folder of the corpora. main sets it before the first seed function runs, and write_seed
// puts one folder per target directly below it.
std::string g_out;

// Writes one corpus file, replacing an earlier one of the same name, so a second run refreshes the
// corpus. The folder is made on each call and the result of mkdir is not looked at: an existing
// folder is the normal case, and one that could not be made shows up as a failed fopen, which ends
// the program with status 1.
void write_seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string folder = g_out + "/" + target;
  ::mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  // An empty vector may have a null data(), so nothing is written for it; the file still exists,
  // with length 0.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void append(Bytes& out, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}
// The width written is that of T, not of the number: callers name the type or pass a fixed-width
// variable, so that 42 as std::int32_t takes four bytes. The bytes are in host order, the same way
// InputReader::take copies them back.
template <class T>
void append_value(Bytes& out, T value) {
  append(out, &value, sizeof value);
}

// A wire record with every member set: texts of n - 1 characters (or n, with
// `full`, to probe the bounded copy), numbers small and non-zero.
template <class W>
W filled(bool full = false) {
  W w;
  // Clears padding along with the members, so that no stray memory reaches a seed and each run
  // writes the same bytes. Text members also get their closing NUL from here.
  std::memset(static_cast<void*>(&w), 0, sizeof w);
  auto* bytes = reinterpret_cast<char*>(&w);
  // Position of the member, counted from 1. It makes neighbouring members differ, so that a
  // swapped offset shows in the decoded values.
  int k = 0;
  for (const meta::MemberInfo& m : wire::FieldMeta<W>::info.member_list()) {
    char* at = bytes + m.offset;
    ++k;
    switch (m.kind) {
      case meta::Kind::Text:
        // For a 9-byte text that is the first member (k = 1), this writes BCDEFGHI and leaves the
        // NUL; with `full` it writes BCDEFGHIJ and no NUL is left. Adding 1 to i, instead of
        // taking 1 from the unsigned size, keeps a size of 0 from wrapping round.
        for (std::uint32_t i = 0; i + (full ? 0 : 1) < m.size; ++i) at[i] = static_cast<char>('A' + (k + i) % 26);
        break;
      case meta::Kind::Char: *at = '1'; break;
      // Numbers go in through memcpy because a member's offset in a wire record need not suit the
      // alignment of its type.
      case meta::Kind::Short: { const short v = static_cast<short>(k); std::memcpy(at, &v, sizeof v); break; }
      case meta::Kind::UInt16: { const std::uint16_t v = static_cast<std::uint16_t>(k); std::memcpy(at, &v, sizeof v); break; }
      case meta::Kind::Int: { const int v = k; std::memcpy(at, &v, sizeof v); break; }
      case meta::Kind::Int64: { const long long v = k; std::memcpy(at, &v, sizeof v); break; }
      // The half makes a double differ from an integer of the same position, and is exact in
      // binary: member 3 becomes 3.5.
      case meta::Kind::Double: { const double v = k + 0.5; std::memcpy(at, &v, sizeof v); break; }
    }
  }
  return w;
}

// One package: header, a root with the message id, one leaf per field.
class Package {
 public:
  // The header and root are views into m_buffer, so the buffer must keep its place and size while
  // fields are added. A copied Package would still write into the buffer of the first one; the
  // seeds therefore build each package in a single chained expression and keep only the Bytes it
  // returns.
  Package(std::uint16_t flow_id, std::uint32_t sequence_no, std::uint16_t message_id) : m_buffer(4104, 0) {
    m_package.attach(m_buffer.data());
    m_package.m_header->body_length = VeloBase::ZephPackage::kMaxWireBody;
    m_package.m_header->flow_id = flow_id;
    m_package.m_header->sequence_no = sequence_no;
    m_root = m_package.begin(message_id);
  }
  template <class W>
  Package& add(const W& w) {
    // The field id comes from the metadata of W, so the id and the record layout cannot drift
    // apart.
    return add_raw(wire::FieldMeta<W>::info.id, &w, sizeof w);
  }
  Package& add_raw(std::uint16_t field_id, const void* data, std::size_t size) {
    char* place = m_root->add_field(field_id, static_cast<std::uint16_t>(size));
    // No place for the field means the seed cannot be built as asked. Stopping with status 2 is
    // better than writing a shortened package that looks valid.
    if (place == nullptr) std::exit(2);
    std::memcpy(place, data, size);
    return *this;
  }
  Bytes bytes(bool scrambled = false) {
    // end() closes the package and gives its whole size, header included; only that part of the
    // buffer is copied out. Scrambling is done on the copy, which leaves m_buffer plain.
    const int size = m_package.end();
    Bytes out(m_buffer.begin(), m_buffer.begin() + size);
    if (scrambled) VeloBase::scramble_package(reinterpret_cast<VeloBase::ZephPackage::Header*>(out.data()));
    return out;
  }

 private:
  Bytes m_buffer;
  VeloBase::ZephPackage m_package;
  VeloBase::ZephNode* m_root = nullptr;
};

// A package that is a header alone, with body length 0. On flow 0 it serves as a heartbeat; on
// flow 1 the sequence number says from where the requests are wanted, so 2 asks for the third one
// onwards.
Bytes control(std::uint16_t flow_id, std::uint32_t sequence_no, bool scrambled = false) {
  VeloBase::ZephPackage::Header header{0, flow_id, sequence_no};
  if (scrambled) VeloBase::scramble_package(&header);
  Bytes out;
  append(out, &header, sizeof header);
  return out;
}

// filled() gives numeric members non-zero values, so the error code has to be set afterwards: 0
// for a success, another number for a refusal. The message text stays filled in both cases.
wire::ZephRspInfoField result(int error_id) {
  wire::ZephRspInfoField r = filled<wire::ZephRspInfoField>();
  r.ErrorID = error_id;
  return r;
}

// ---- order-entry answers -------------------------------------------------------------

Bytes on_flow(decode::AnswerFlow flow, const Bytes& package) {
  // One byte with the value of the flow comes first, then the package unchanged, so the input
  // itself says which flow it arrived on.
  Bytes out{static_cast<std::uint8_t>(flow)};
  out.insert(out.end(), package.begin(), package.end());
  return out;
}

void order_answer_seeds() {
  using decode::AnswerFlow;
  const std::string t = "order_answer";
  char name[96];
// Two seeds for each answer: a success with terminated texts, and error 17 with texts that fill
// their members to the last byte. Files are named after the callback, so rows sharing one would
// overwrite each other.
#define SEED_ANSWER(Flow, MessageId, WireField, Callback, E)                                                       \
  std::snprintf(name, sizeof name, "%s", #Callback);                                                               \
  write_seed(t, name, on_flow(AnswerFlow::Flow, Package(1, 1, MessageId).add(filled<wire::WireField>()).add(result(0)).bytes())); \
  std::snprintf(name, sizeof name, "%s-error-full-texts", #Callback);                                              \
  write_seed(t, name, on_flow(AnswerFlow::Flow, Package(1, 1, MessageId).add(filled<wire::WireField>(true)).add(result(17)).bytes()));
// A push carries its record alone, with no result field after it, and is numbered on flow 2 in the
// package header.
#define SEED_PUSH(Flow, MessageId, WireField, Callback, E)                                                         \
  std::snprintf(name, sizeof name, "%s", #Callback);                                                               \
  write_seed(t, name, on_flow(AnswerFlow::Flow, Package(2, 1, MessageId).add(filled<wire::WireField>()).bytes()));  \
  std::snprintf(name, sizeof name, "%s-full-texts", #Callback);                                                    \
  write_seed(t, name, on_flow(AnswerFlow::Flow, Package(2, 1, MessageId).add(filled<wire::WireField>(true)).bytes()));
  VELO_TRADER_ANSWERS(SEED_ANSWER, SEED_PUSH)
#undef SEED_ANSWER
#undef SEED_PUSH

  write_seed(t, "OnRspError", on_flow(AnswerFlow::UserResponse,
                                      Package(1, 1, 0x0001).add(filled<wire::ZephGwRspInfoField>()).bytes()));
  wire::ZephNtfCommFluxChangedField flux = filled<wire::ZephNtfCommFluxChangedField>();
  write_seed(t, "comm-flux-changed", on_flow(AnswerFlow::UserResponse, Package(1, 1, 0x1035).add(flux).bytes()));
  write_seed(t, "latency-report", on_flow(AnswerFlow::UserResponse,
                                          Package(1, 1, 0x1036).add(filled<wire::ZephApiIndexField>()).bytes()));
  // The three seeds differ in the status character alone, so each status starts the fuzzer from an
  // otherwise equal order.
  for (const char status : {'0', '1', '5'}) {
    wire::ZephOrderField order = filled<wire::ZephOrderField>();
    order.OrderStatus = status;
    write_seed(t, std::string("OnRtnOrder-status-") + status,
               on_flow(AnswerFlow::Private, Package(2, 1, 0x2002).add(order).bytes()));
  }

  // Query answers: a record, an error, the end mark.
  const auto envelope = [](std::uint16_t set_id, int error_id, char end_flag) {
    // The envelope goes before the record and names its set through FieldID. Error code and end
    // flag must be overwritten each time, since filled() would leave values that mean neither
    // success nor a chosen end state.
    wire::QryRspInfoField e = filled<wire::QryRspInfoField>();
    e.FieldID = set_id;
    e.ErrorID = error_id;
    e.EndFlag = end_flag;
    return e;
  };
// Three shapes for each query: envelope and record, envelope with error 1 and no record, envelope
// with end flag '3' and no record. The set id is in all three, so even an answer without a record
// can be matched to its query.
#define SEED_QUERY(E, ParamId, ParamSize, SetId, SetSize)                                                           \
  write_seed(t, "OnRspQry" #E "-record",                                                                             \
             on_flow(AnswerFlow::QueryResponse,                                                                      \
                     Package(1, 1, 0xFFEF).add(envelope(SetId, 0, '0')).add(filled<wire::QrySearch##E##Set>()).bytes())); \
  write_seed(t, "OnRspQry" #E "-error",                                                                              \
             on_flow(AnswerFlow::QueryResponse, Package(1, 1, 0xFFEF).add(envelope(SetId, 1, '0')).bytes()));        \
  write_seed(t, "OnRspQry" #E "-end",                                                                                \
             on_flow(AnswerFlow::QueryResponse, Package(1, 1, 0xFFEF).add(envelope(SetId, 0, '3')).bytes()));
  // Both kinds of row in the list have the same parameters and get the same three seeds, hence the
  // macro passed twice.
  VELO_QRY_PAIRS(SEED_QUERY, SEED_QUERY)
#undef SEED_QUERY
}

// ---- the Zeph channel ------------------------------------------------------------------

Bytes channel_setup(std::int32_t private_start, std::int32_t public_start, std::uint32_t cut_seed, std::uint8_t options) {
  // Settings that precede the received bytes: 4 + 4 + 4 + 1 = 13 bytes, padded with zeros to 16.
  // The channel's bytes begin at offset 16, so a new setting must fit in the three spare bytes or
  // move that offset.
  Bytes out;
  append_value(out, private_start);
  append_value(out, public_start);
  append_value(out, cut_seed);
  append_value(out, options);
  out.resize(16, 0);
  return out;
}

void zeph_channel_seeds() {
  const std::string t = "zeph_channel";
  for (const bool scrambled : {false, true}) {
    for (const std::uint8_t options : {0, 1, 2, 3}) {
      const std::int32_t private_start = 5, public_start = 0;
      // The cut seed changes with the options, 7 to 10, so the sessions do not all ask for the
      // same split points.
      Bytes s = channel_setup(private_start, public_start, 7u + options, options);
      const auto add = [&](const Bytes& b) { s.insert(s.end(), b.begin(), b.end()); };
      add(control(0, 0, scrambled));  // heartbeat
      wire::ZephRspUserLoginField login = filled<wire::ZephRspUserLoginField>();
      // The login answer must report the same counts as the setup, or the packages below would not
      // follow on: with 5 private messages already counted, the orders are numbered 6, 7 and 8 and
      // the trade 9, while the public flow starts at 1.
      login.PrivateFlowCount = private_start;
      login.PublicFlowCount = public_start;
      add(Package(1, 1, 0x1003).add(login).add(result(0)).bytes(scrambled));
      add(control(1, 0, scrambled));  // the front asks for the request flow from its start
      for (std::uint32_t i = 1; i <= 3; ++i) {
        add(Package(2, static_cast<std::uint32_t>(private_start) + i, 0x2002).add(filled<wire::ZephOrderField>()).bytes(scrambled));
      }
      add(Package(3, 1, 0x4007).add(filled<wire::ZephMarketStatusField>()).bytes(scrambled));
      // Second package on flow 1, after the login answer; each flow keeps its own numbering,
      // whatever comes between.
      add(Package(1, 2, 0x2001).add(filled<wire::ZephInputOrderField>()).add(result(0)).bytes(scrambled));
      add(control(1, 2, scrambled));  // asks again from the third request
      add(Package(2, static_cast<std::uint32_t>(private_start) + 4, 0x2007).add(filled<wire::ZephTradeField>()).bytes(scrambled));
      char name[64];
      std::snprintf(name, sizeof name, "session-%s-options%u", scrambled ? "scrambled" : "plain", options);
      write_seed(t, name, s);
    }
  }
  // Near the top of the sequence numbers, but with room left.
  Bytes s = channel_setup(0x7ffffff0, 0x7fffff00, 3, 1);
  // Numbers 0x7ffffff1 and 0x7ffffff2, 13 below the largest signed 32-bit value at the end. The
  // first package is plain and the second scrambled, so one stream holds both forms.
  for (std::uint32_t i = 1; i <= 2; ++i) {
    const Bytes b = Package(2, 0x7ffffff0u + i, 0x2002).add(filled<wire::ZephOrderField>()).bytes(i == 2);
    s.insert(s.end(), b.begin(), b.end());
  }
  write_seed(t, "high-counts", s);
}

// ---- the name server -----------------------------------------------------------------

void name_server_seeds() {
  const std::string t = "name_server";
  const char* answers[] = {"tcp://127.0.0.1:6500", "tcp://10.0.0.1:6500/x,tcp://10.0.0.2:6501"};
  // Counts the seeds over all three loops and serves as file number and, added to 11, as the
  // leading seed value. answer-3 is thus the first address text, scrambled, with at_once 1.
  int n = 0;
  for (const char* answer : answers) {
    for (const bool scrambled : {false, true}) {
      for (const std::uint8_t at_once : {0, 1}) {
        Bytes s;
        append_value<std::uint32_t>(s, 11u + static_cast<std::uint32_t>(n));
        append_value<std::uint8_t>(s, at_once);
        const auto add = [&](const Bytes& b) { s.insert(s.end(), b.begin(), b.end()); };
        add(control(0, 0, scrambled));  // heartbeat
        add(control(1, 0, scrambled));  // the prompt
        // The + 1 takes the closing NUL along, which belongs to the node's data.
        Bytes body(answer, answer + std::strlen(answer) + 1);
        // The answer: one node whose data is the address text and its NUL.
        std::vector<std::uint8_t> package(8 + 8 + body.size());
        // Built by hand because the text sits directly in the root node, where Package would put
        // it in a leaf below. The body length counts the node header but not the package header:
        // the first text has 20 characters, so 21 bytes with NUL, a body of 29 and a package of
        // 37.
        VeloBase::ZephPackage::Header header{static_cast<std::uint16_t>(8 + body.size()), 1, 1};
        VeloBase::ZephNode::Header node{0, 1, 0x0001, static_cast<std::uint16_t>(body.size()),
                                        static_cast<std::uint16_t>(body.size())};
        std::memcpy(package.data(), &header, 8);
        std::memcpy(package.data() + 8, &node, 8);
        std::memcpy(package.data() + 16, body.data(), body.size());
        // Comes after the three copies, because it scrambles the finished package in place.
        if (scrambled) VeloBase::scramble_package(reinterpret_cast<VeloBase::ZephPackage::Header*>(package.data()));
        add(package);
        char name[64];
        std::snprintf(name, sizeof name, "answer-%d", n++);
        write_seed(t, name, s);
      }
    }
  }
}

// ---- files and texts ---------------------------------------------------------------------

void resume_file_seeds() {
  const std::string t = "resume_file";
  const char day[9] = "20261212";
  const auto seed = [&](const char* name, std::int32_t count, std::uint8_t type, const Bytes& content) {
    // Input layout: the day with its NUL (9 bytes), the count (4), the type (1), then from offset
    // 14 the content of the resume file.
    Bytes s(day, day + 9);
    append_value(s, count);
    append_value(s, type);
    s.insert(s.end(), content.begin(), content.end());
    write_seed(t, name, s);
  };
  // Content of a complete file: the day with its NUL, then the stored count, 13 bytes in all. The
  // seeds below vary it.
  Bytes same(day, day + 9);
  append_value<std::int32_t>(same, 42);
  seed("same-day", 43, 0, same);
  seed("same-day-quick", 43, 2, same);
  Bytes other(same);
  // Changes the last digit of the day, so the stored day no longer matches the one asked for.
  other[7] = '1';
  seed("other-day", 7, 1, other);
  // Ten bytes hold the day and only the first of the count's four bytes.
  seed("short-file", 1, 0, Bytes(same.begin(), same.begin() + 10));
  Bytes negative(day, day + 9);
  append_value<std::int32_t>(negative, -5);
  seed("negative-count", -1, 0, negative);
  seed("no-file-content", 0, 0, Bytes());
}

void dbf_reader_seeds() {
  const std::string t = "dbf_reader";
  struct Field {
    const char* name;
    char type;
    std::uint8_t length, decimals;
  };
  // Builds a whole table in memory: 32-byte header, one 32-byte descriptor per field, end mark,
  // records, end-of-file mark.
  const auto table = [](std::uint8_t version, const std::vector<Field>& fields, const std::vector<std::string>& records) {
    // Starts at 1 for the deletion flag in front of each record, a space or '*'.
    int record_length = 1;
    // Character fields use the decimals byte as the high byte of their length: TEXT with 44 and 1
    // is 256 + 44 = 300 wide. For other types it adds nothing, so PRICE counts as 8.
    for (const Field& f : fields) record_length += f.type == 'C' ? f.decimals * 256 + f.length : f.length;
    // The last 1 is the 0x0D after the descriptors; three fields give 32 + 96 + 1 = 129, the
    // offset of the first record.
    const std::uint16_t header_length = static_cast<std::uint16_t>(32 + 32 * fields.size() + 1);
    Bytes out(32, 0);
    out[0] = version;
    out[1] = 126;
    out[2] = 12;
    out[3] = 12;
    const std::uint32_t count = static_cast<std::uint32_t>(records.size());
    std::memcpy(&out[4], &count, 4);
    std::memcpy(&out[8], &header_length, 2);
    const std::uint16_t rl = static_cast<std::uint16_t>(record_length);
    std::memcpy(&out[10], &rl, 2);
    for (const Field& f : fields) {
      Bytes d(32, 0);
      // Names must stay within 10 characters: byte 11 holds the type, and the zeros left behind
      // the name end it.
      std::memcpy(d.data(), f.name, std::strlen(f.name));
      d[11] = static_cast<std::uint8_t>(f.type);
      d[16] = f.length;
      d[17] = f.decimals;
      out.insert(out.end(), d.begin(), d.end());
    }
    out.push_back(0x0D);
    // Taken by value, as resize pads the record with spaces to its full length, or cuts it. The
    // four records given are already 25 long; the wide table's are padded to 311.
    for (std::string r : records) {
      r.resize(static_cast<std::size_t>(record_length), ' ');
      out.insert(out.end(), r.begin(), r.end());
    }
    out.push_back(0x1A);
    return out;
  };
  const std::vector<Field> fields = {{"CODE", 'C', 6, 0}, {"NAME", 'C', 10, 0}, {"PRICE", 'N', 8, 2}};
  const std::vector<std::string> records = {" 600000Alpha        10.50", "*600001Beta         11.00",
                                            " 600002Gamma        12.25", " 600003Delta        13.00"};
  write_seed(t, "table-03", table(0x03, fields, records));
  write_seed(t, "table-83", table(0x83, fields, records));
  write_seed(t, "table-f5-wide", table(0xF5, {{"TEXT", 'C', 44, 1}, {"MEMO", 'M', 10, 0}}, {" wide", " wider"}));
}

void net_address_seeds() {
  const std::string t = "net_address";
  // Besides ordinary addresses: text after the port, no port, an empty host, letters behind the
  // digits, no protocol, a slash before the colon, a list, and a port too large for 32 bits.
  const char* texts[] = {"tcp://192.168.1.10:6500", "tcp://10.0.0.1:6500/abc", "tcp://host/x", "tcp://:80",
                         "tcp://h:6500abc",         "10.0.0.1:6500",           "a/b:1",        "tcp://1.2.3.4:65535,tcp://5.6.7.8:1",
                         "tcp://h:99999999999"};
  int n = 0;
  // Written without a closing NUL, so the input's length alone marks the end of the text.
  for (const char* text : texts) write_seed(t, "address-" + std::to_string(n++), Bytes(text, text + std::strlen(text)));
}

void text_conv_seeds() {
  const std::string t = "text_conv";
  const auto seed = [&](const char* name, std::uint8_t mode, std::uint16_t room, const std::string& text) {
    // Input layout: mode (1 byte), room for the output (2 bytes), then the text without a NUL.
    Bytes s{mode};
    append_value(s, room);
    s.insert(s.end(), text.begin(), text.end());
    write_seed(t, name, s);
  };
  const std::string gb = "\xD5\xFD\xC8\xB7 OK";          // "正确 OK" in GB2312
  const std::string utf8 = "\xE6\xAD\xA3\xE7\xA1\xAE OK";  // the same in UTF-8
  seed("gb2312", 0, 64, gb);
  seed("gb2312-cut-room", 0, 4, gb);
  seed("utf8", 1, 64, utf8);
  seed("utf8-to-gb2312-general", 3, 5, utf8);
  // 0xFF cannot begin a GB2312 character, and the last byte is the first half of one whose second
  // half never comes.
  seed("gb2312-invalid-bytes", 0, 32, "\xD5\xFD\xFF\x80\xC8");
  std::string long_gb;
  for (int i = 0; i < 400; ++i) long_gb += "\xD5\xFD";
  // 800 bytes of GB2312, which would be 1200 in UTF-8 and so more than the room of 1023.
  seed("gb2312-long", 0, 1023, long_gb);
  std::string long_utf8;
  for (int i = 0; i < 400; ++i) long_utf8 += "\xE6\xAD\xA3";
  seed("utf8-long", 1, 1023, long_utf8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  // Must come before the seed functions, which read it through write_seed. mkdir makes one level
  // only, so the parent of OUT has to exist.
  g_out = argv[1];
  ::mkdir(g_out.c_str(), 0755);
  order_answer_seeds();
  zeph_channel_seeds();
  name_server_seeds();
  resume_file_seeds();
  dbf_reader_seeds();
  net_address_seeds();
  text_conv_seeds();
  return 0;
}
