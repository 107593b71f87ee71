// The decoders of the level-1 flows, generated from the message list (data/messages.def) and
// the merge kinds (data/merge_kinds.def).
#include "level1api/lev1_dispatch.h"

#include <cstring>
#include <type_traits>

#include "level1api/data/merge_kinds.def"
#include "level1api/data/messages.def"
#include "level1api/lev1_copy.h"
#include "level1api/lev1_wire_meta.h"
#include "zeph/zephcodec.h"

namespace VELOLEV1API {

using VeloBase::ZephLeaf;
using VeloBase::ZephLeafWalker;
using VeloBase::ZephNode;
using Spi = CVeloZephXMdSpi;

void subscription_key(char (&key)[64], char exchange, const char* code, std::size_t code_size) {
  static constexpr std::size_t kMaxCode = 30;
  // The longest key takes 2 + 30 + 1 = 33 bytes, which fits the 64. Exchange '1' with code
  // "600000" gives "1_600000".
  std::memset(key, 0, sizeof key);
  key[0] = exchange != '\0' ? exchange : '\x01';
  key[1] = '_';
  std::size_t n = 0;
  // The smaller of the two bounds also stops the scan in a code field that has no terminating
  // zero.
  const std::size_t limit = code_size < kMaxCode ? code_size : kMaxCode;
  while (n < limit && code[n] != '\0') ++n;
  std::memcpy(key + 2, code, n);
}

namespace {

template <class Wire>
constexpr std::uint16_t id_of() {
  return wire::FieldMeta<Wire>::info.id;
}

// The leaf as Wire when it carries Wire's id and at least Wire's size.
template <class Wire>
bool take(const ZephLeaf& leaf, Wire& out) {
  // A longer leaf passes and its tail is ignored; a shorter one would make the copy read past the
  // leaf.
  if (leaf.tag != id_of<Wire>() || leaf.length < sizeof(Wire)) return false;
  // Copied instead of cast, so the leaf's bytes need no particular alignment.
  std::memcpy(static_cast<void*>(&out), leaf.data, sizeof(Wire));
  return true;
}

// Fields are matched by position: a leaf of another id is consumed and fails the call, it is not
// skipped in search of a match.
template <class Wire>
bool take_next(ZephLeafWalker& walk, Wire& out) {
  ZephLeaf leaf;
  return walk.next(leaf) && take(leaf, out);
}

// Lets answer() choose at compile time between the callback with a request id and the one without.
template <class Wire>
constexpr bool has_request_id() {
  return requires(const Wire& w) { w.UserRequestID; };
}

// The API record a callback takes as its first argument.
template <class F>
struct FirstArg;
// Deduces the record type from the callback's own signature, so a message row need not name it and
// the two cannot disagree.
template <class R, class C, class A, class... Rest>
struct FirstArg<R (C::*)(A*, Rest...)> {
  using type = A;
};

// Expects the record leaf first and the result leaf second. Both are taken before anything is
// called, so a malformed package reaches neither the hooks nor the callback.
template <class Wire, class Callback>
Lev1DecodeResult answer(const ZephNode::Header* root, Spi* spi, Callback callback, Lev1DispatchHooks* login_hooks) {
  using Api = typename FirstArg<Callback>::type;
  ZephLeafWalker walk(root);
  Wire w;
  wire::ZephRspInfoField r;
  if (!take_next(walk, w) || !take_next(walk, r)) return Lev1DecodeResult::Malformed;
  Api api;
  CVeloZephRspInfoField info;
  to_api(api, w);
  to_api(info, r);
  if (login_hooks != nullptr && info.ErrorID == 0) login_hooks->on_login_succeeded();
  if (spi != nullptr) {
    if constexpr (has_request_id<Wire>())
      (spi->*callback)(&api, &info, w.UserRequestID);
    else
      (spi->*callback)(&api, &info);
  }
  return Lev1DecodeResult::Delivered;
}

// Here the result leaf comes first, the reverse of answer(), because its end flag decides whether
// a record is read at all.
template <class Wire, class Callback>
Lev1DecodeResult mirror(const ZephNode::Header* root, Spi* spi, Callback callback) {
  using Api = typename FirstArg<Callback>::type;
  ZephLeafWalker walk(root);
  wire::ZephQryRspInfoField q;
  if (!take_next(walk, q)) return Lev1DecodeResult::Malformed;
  CVeloZephRspInfoField info;
  // Only two members are filled in by hand, so the rest must be cleared first.
  VeloBase::zero_record(info);
  info.ErrorID = q.ErrorID;
  VeloBase::copy_text(info.ErrorMsg, q.ErrorMsg);
  // A closing package for request 7 calls back with a null record, request id 7 and last = true; a
  // missing record leaf is no error here.
  if (q.EndFlag == '3') {  // closing package: whatever else it holds
    if (spi != nullptr) (spi->*callback)(nullptr, &info, q.UserRequestID, true);
    return Lev1DecodeResult::Delivered;
  }
  Wire w;
  if (!take_next(walk, w)) return Lev1DecodeResult::Malformed;
  Api api;
  to_api(api, w);
  if (spi != nullptr) (spi->*callback)(&api, &info, q.UserRequestID, false);
  return Lev1DecodeResult::Delivered;
}

// A push has a single record leaf and no result; leaves after it are not looked at.
template <class Wire, class Callback>
Lev1DecodeResult push(const ZephNode::Header* root, Spi* spi, Callback callback) {
  using Api = typename FirstArg<Callback>::type;
  ZephLeafWalker walk(root);
  Wire w;
  if (!take_next(walk, w)) return Lev1DecodeResult::Malformed;
  Api api;
  to_api(api, w);
  if (spi != nullptr) (spi->*callback)(&api);
  return Lev1DecodeResult::Delivered;
}

// ---- Merged pushes

template <class Full, class Base, class... Parts>
struct MergeKind {
  // Slot 0 is the full record, slot 1 the base and slots from 2 on the parts. kIds, kSizes and the
  // found array all share this numbering.
  static constexpr std::size_t kFields = 2 + sizeof...(Parts);
  static constexpr std::uint16_t kIds[kFields] = {id_of<Full>(), id_of<Base>(), id_of<Parts>()...};
  static constexpr std::uint16_t kSizes[kFields] = {sizeof(Full), sizeof(Base), sizeof(Parts)...};

  template <std::size_t I, class Part>
  static void apply_part(Full& snapshot, const ZephLeaf* found) {
    // A part missing from the package leaves its members in the snapshot as they were. The copy
    // below relies on merge_package having checked the length.
    if (found[I].data == nullptr) return;
    Part part;
    std::memcpy(static_cast<void*>(&part), found[I].data, sizeof(Part));
    merge(snapshot, part);
  }
  // The comma fold runs left to right, so parts are merged in the order the kind lists them; the +
  // 2 steps over the full and base slots.
  template <std::size_t... I>
  static void apply_parts(Full& snapshot, const ZephLeaf* found, std::index_sequence<I...>) {
    (apply_part<I + 2, Parts>(snapshot, found), ...);
  }

  // Merges the package into its snapshot; the snapshot, or null when the package is dropped.
  static Full* merge_package(const ZephNode::Header* root, SnapshotStore<Full>& store) {
    // A null data pointer marks a slot whose field has not been seen.
    ZephLeaf found[kFields] = {};
    ZephLeafWalker walk(root);
    ZephLeaf leaf;
    bool any = false;
    // The whole package is scanned before the store is touched, so a short field found late still
    // leaves the snapshot unchanged. Leaves with ids outside this kind are passed over.
    while (walk.next(leaf)) {
      any = true;
      for (std::size_t i = 0; i < kFields; ++i) {
        if (leaf.tag != kIds[i]) continue;
        if (leaf.length < kSizes[i]) return nullptr;  // a short field: the package is dropped whole
        found[i] = leaf;                               // the last occurrence wins
        break;
      }
    }
    if (!any) return nullptr;
    char key[64];
    // A full record replaces the whole snapshot; a base or parts in the same package are then
    // ignored.
    if (found[0].data != nullptr) {
      Full full;
      std::memcpy(static_cast<void*>(&full), found[0].data, sizeof(Full));
      subscription_key(key, full.ExchangeID, full.SecurityID, sizeof full.SecurityID);
      Full& snapshot = store.find_or_insert(key);
      snapshot = full;
      return &snapshot;
    }
    // The key comes from the base's exchange and code, so parts without a base cannot be assigned
    // to a security and the package is dropped.
    if (found[1].data == nullptr) return nullptr;
    Base base;
    std::memcpy(static_cast<void*>(&base), found[1].data, sizeof(Base));
    subscription_key(key, base.ExchangeID, base.SecurityID, sizeof base.SecurityID);
    // For a new key this is a zero-filled record, so members that no package has supplied yet are
    // delivered as zero.
    Full& snapshot = store.find_or_insert(key);
    merge(snapshot, base);
    apply_parts(snapshot, found, std::index_sequence_for<Parts...>{});
    return &snapshot;
  }
};

// The comma comes first so that a kind without parts expands to nothing after its base; parts X
// and Y give ", wire::X, wire::Y".
#define VELO_LEV1_PART_TYPE(F) , wire::F
#define VELO_LEV1_DEFINE_KIND(Kind, FullField, BaseField, PARTS) \
  using Kind##Merge = MergeKind<wire::FullField, wire::BaseField PARTS(VELO_LEV1_PART_TYPE)>;
VELO_LEV1_MERGE_KINDS(VELO_LEV1_DEFINE_KIND)
#undef VELO_LEV1_DEFINE_KIND
#undef VELO_LEV1_PART_TYPE

template <class Kind, class Full, class Callback>
Lev1DecodeResult merged(const ZephNode::Header* root, Spi* spi, SnapshotStore<Full>& store, Callback callback) {
  using Api = typename FirstArg<Callback>::type;
  // The callback gets a converted copy, so changing it does not alter the stored snapshot.
  const Full* snapshot = Kind::merge_package(root, store);
  if (snapshot == nullptr) return Lev1DecodeResult::Malformed;
  Api api;
  to_api(api, *snapshot);
  if (spi != nullptr) (spi->*callback)(&api);
  return Lev1DecodeResult::Delivered;
}

// The last branch takes every other record type. A type without a store of its own fails to
// compile there, since the returned reference would not match.
template <class Full>
SnapshotStore<Full>& store_of(Lev1Snapshots& s) {
  if constexpr (std::is_same_v<Full, wire::ZephMarketDataField>)
    return s.market_data;
  else if constexpr (std::is_same_v<Full, wire::ZephRapidMarketDataField>)
    return s.rapid;
  else
    return s.funds_flow;
}

// Must be kept in step with store_of(): both choose by the full record type.
template <class Full>
using KindOf = std::conditional_t<std::is_same_v<Full, wire::ZephMarketDataField>, MarketDataMerge,
                                  std::conditional_t<std::is_same_v<Full, wire::ZephRapidMarketDataField>,
                                                     RapidMerge, FundsFlowMerge>>;

// Filters by flow before the message switch: 0xA004 read from the market-data flow ends as Unknown
// with no leaf read. Passing here does not mean that the id has a row.
bool carried_on(Lev1Flow flow, std::uint16_t id) {
  switch (flow) {
    case Lev1Flow::MarketData:
      return id < 0xA000;
    case Lev1Flow::Derive:
      return id == 0xA001 || id == 0xA003 || id == 0xA004 || id == 0xA006 || id == 0xA008 || id == 0xA009;
    case Lev1Flow::DeriveMulticast:
      return id == 0xA001 || id == 0xA003 || id == 0xA004;
  }
  return false;
}

// Only the Answer row with this id passes the hooks on; other ids give answer() a null pointer.
constexpr std::uint16_t kLoginAnswer = 0x1003;

// The rows of the message list that reach a callback; requests have none.
#define VELO_LEV1_ROW_Request(Name, Field)
// An empty row leaves just the break of its case, so a request id arriving here ends as Unknown.
#define VELO_LEV1_ROW_CodeList(Name, Field)
#define VELO_LEV1_ROW_Market(Name, Field)
// The rows expand inside lev1_dispatch() and use its names root, spi, id, hooks and snapshots, so
// renaming one there means renaming it here.
#define VELO_LEV1_ROW_Answer(Name, Field) \
  return answer<wire::Field>(root, spi, &Spi::On##Name, id == kLoginAnswer ? hooks : nullptr);
#define VELO_LEV1_ROW_LocalAnswer(Name, Field) return answer<wire::Field>(root, spi, &Spi::On##Name, nullptr);
#define VELO_LEV1_ROW_Mirror(Name, Field) return mirror<wire::Field>(root, spi, &Spi::On##Name);
#define VELO_LEV1_ROW_Push(Name, Field) return push<wire::Field>(root, spi, &Spi::On##Name);
// The row's field type selects both the merge kind and the store, so messages with the same full
// record update the same snapshots.
#define VELO_LEV1_ROW_MergedPush(Name, Field) \
  return merged<KindOf<wire::Field>>(root, spi, store_of<wire::Field>(snapshots), &Spi::On##Name);

}  // namespace

Lev1DecodeResult lev1_dispatch(Lev1Flow flow, const ZephNode::Header* root, CVeloZephXMdSpi* spi,
                               Lev1Snapshots& snapshots, Lev1DispatchHooks* hooks) {
  if (root == nullptr) return Lev1DecodeResult::Malformed;
  const std::uint16_t id = root->tag;
  if (!carried_on(flow, id)) return Lev1DecodeResult::Unknown;
  switch (id) {
// A Push row becomes "case Id: return push<wire::Field>(...); break;". Two rows with the same id
// would not compile, as their case labels would clash.
#define VELO_LEV1_CASE(Name, Id, Kind, Field) \
  case Id:                                    \
    VELO_LEV1_ROW_##Kind(Name, Field) break;
    VELO_LEV1_MESSAGES(VELO_LEV1_CASE)
#undef VELO_LEV1_CASE
    default:
      break;
  }
  return Lev1DecodeResult::Unknown;
}

Lev1DecodeResult lev1_dispatch_bytes(Lev1Flow flow, const void* package, std::size_t size, CVeloZephXMdSpi* spi,
                                     Lev1Snapshots& snapshots, Lev1DispatchHooks* hooks) {
  // A null root needs no test here, because lev1_dispatch() answers it with Malformed.
  return lev1_dispatch(flow, VeloBase::zeph_package_root(package, size), spi, snapshots, hooks);
}

}  // namespace VELOLEV1API
