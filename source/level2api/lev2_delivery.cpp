// The level-2 API object's delivery: the TCP push decoders, the records handed to the callback
// object directly or through the dispatch flow, and the dispatch thread's poll.
#include "level2api/VeloZephLev2MdApiImpl.h"

#include <cstdio>
#include <cstring>

#include "fields/member_copy.h"
#include "zeph/zephcodec.h"

namespace VELOLEV2API {

using VeloBase::ZephNode;

namespace {

// A record read as its structure (records in packages, datagrams and the flow are not aligned).
template <class T>
T load_record(const void* data) {
  T out;
  // Nothing here checks the length, so the caller must know that sizeof(T) bytes can be read at
  // data.
  std::memcpy(static_cast<void*>(&out), data, sizeof(T));
  return out;
}

// The structure handed to a callback: every member copied, texts bounded and NUL-terminated.
template <class T>
T build_structure(const void* record) {
  // The record goes through an aligned local so that SecurityID can be read as a member. All other
  // members then travel as plain bytes, and only SecurityID is rewritten as text.
  const T from = load_record<T>(record);
  T to;
  VeloBase::zero_record(to);
  std::memcpy(static_cast<void*>(&to), &from, sizeof(T));
  // SecurityID keeps nothing after its NUL.
  VeloBase::copy_text(to.SecurityID, from.SecurityID);
  return to;
}

// A negative count gives 0 and a count above kMaxVolumes gives kMaxVolumes, so -1 copies nothing.
// The result sizes the copies into the kMaxVolumes arrays and must fit the one-byte counts of a
// dispatch record.
int clamp_count(int count) { return count < 0 ? 0 : (count > CVeloZephLev2MdApiImpl::kMaxVolumes ? CVeloZephLev2MdApiImpl::kMaxVolumes : count); }

// The records delivered alone, without volume lists: X(Name, DispatchType, PushMessageId).
// Name gives the structure CVeloZephLev2<Name>Field, the callback OnRtn<Name> and the delivery
// Push<Name>. Each row serves the TCP push decoder, the deliveries, the dispatch record and
// the dispatch thread's drain below.
#define VELO_L2_SINGLE_RECORDS(X)                                                  \
  X(Index, L2_DISPATCH_INDEX, L2_RTN_INDEX)                                        \
  X(Transaction, L2_DISPATCH_TRANSACTION, L2_RTN_TRANSACTION)                      \
  X(OrderDetail, L2_DISPATCH_ORDER_DETAIL, L2_RTN_ORDER_DETAIL)                    \
  X(PHTransaction, L2_DISPATCH_PH_TRANSACTION, L2_RTN_PH_TRANSACTION)              \
  X(ResendTransaction, L2_DISPATCH_RESEND_TRANSACTION, L2_RTN_RESEND_TRANSACTION)  \
  X(ResendOrderDetail, L2_DISPATCH_RESEND_ORDER_DETAIL, L2_RTN_RESEND_ORDER_DETAIL)

// The size of the structure of a dispatch type; 0 for a type that is none.
constexpr std::size_t structure_size(std::uint8_t type) {
  // The size serves as the length check before a record is read, and poll takes 0 to mean that the
  // type is not one it can deliver.
  switch (type) {
    case L2_DISPATCH_MARKET_DATA: return sizeof(CVeloZephLev2MarketDataField);
    case L2_DISPATCH_PH_MARKET_DATA: return sizeof(CVeloZephLev2PHMarketDataField);
#define VELO_L2_SIZE(Name, Type, MessageId) \
    case Type: return sizeof(CVeloZephLev2##Name##Field);
    VELO_L2_SINGLE_RECORDS(VELO_L2_SIZE)
#undef VELO_L2_SIZE
    default: return 0;
  }
}

}  // namespace

// ---- TCP push decoders

void CVeloZephLev2MdApiImpl::OnPush(std::uint16_t message_id, const ZephNode::Header* root) {
  if (message_id == L2_RTN_MARKET_DATA) {
    DecodeRtnMarketData(root);
  } else if (message_id == L2_RTN_PH_MARKET_DATA) {
    DecodeRtnPHMarketData(root);
  } else {
    // Other ids go on unchecked: DecodeRtnSingle drops an id that is not in its table.
    DecodeRtnSingle(message_id, root);
  }
}

void CVeloZephLev2MdApiImpl::DecodeRtnMarketData(const ZephNode::Header* root) {
  // A null result means there is nothing to deliver for this package. Otherwise the snapshot
  // itself is passed on as the record, so its first bytes must be laid out as a
  // CVeloZephLev2MarketDataField; the volume arrays are passed separately.
  const Lev2Snapshot* snapshot = m_order_book.merge(root);
  if (snapshot == nullptr) return;
  const Lev2VolumeSide bid{snapshot->NumBidOrder, snapshot->BidOrderVolumes};
  const Lev2VolumeSide ask{snapshot->NumAskOrder, snapshot->AskOrderVolumes};
  PushMarketData(snapshot, &bid, &ask);
}

void CVeloZephLev2MdApiImpl::DecodeRtnPHMarketData(const ZephNode::Header* root) {
  const char* record = nullptr;
  const char* bid = nullptr;
  const char* ask = nullptr;
  VeloBase::ZephLeafWalker walker(root);
  VeloBase::ZephLeaf leaf;
  // The leaves may come in any order, and a later leaf of the same id replaces an earlier one. A
  // leaf too short for its structure is passed over as if it were absent, so the reads below stay
  // inside the leaf.
  while (walker.next(leaf)) {
    if (leaf.tag == wire::ZephLev2PHMarketDataField::kFieldId && leaf.length >= sizeof(CVeloZephLev2PHMarketDataField)) {
      record = leaf.data;
    } else if (leaf.tag == wire::ZephLev2BidPriceOrderVolumesField::kFieldId &&
               leaf.length >= sizeof(wire::ZephLev2BidPriceOrderVolumesField)) {
      bid = leaf.data;
    } else if (leaf.tag == wire::ZephLev2AskPriceOrderVolumesField::kFieldId &&
               leaf.length >= sizeof(wire::ZephLev2AskPriceOrderVolumesField)) {
      ask = leaf.data;
    }
  }
  if (record == nullptr) return;
  // The lists count only as a pair: with one side missing the record still goes out, but without
  // either list.
  if (bid == nullptr || ask == nullptr) {
    PushPHMarketData(record, nullptr, nullptr);
    return;
  }
  // A list leaf starts with its 4-byte count and the volumes follow, hence the + 4. The count is
  // taken as received; push_with_volumes limits it when it copies.
  const Lev2VolumeSide bid_side{load_record<std::int32_t>(bid), bid + 4};
  const Lev2VolumeSide ask_side{load_record<std::int32_t>(ask), ask + 4};
  PushPHMarketData(record, &bid_side, &ask_side);
}

void CVeloZephLev2MdApiImpl::DecodeRtnSingle(std::uint16_t message_id, const ZephNode::Header* root) {
  std::uint8_t type = 0;
  switch (message_id) {
#define VELO_L2_PUSH_TYPE(Name, Type, MessageId) \
    case MessageId: type = Type; break;
    VELO_L2_SINGLE_RECORDS(VELO_L2_PUSH_TYPE)
#undef VELO_L2_PUSH_TYPE
    default: return;
  }
  VeloBase::ZephLeafWalker walker(root);
  VeloBase::ZephLeaf leaf;
  // The first leaf whatever its id, when it holds the whole record.
  if (!walker.next(leaf) || leaf.length < structure_size(type)) return;
  // Only the structure's own size is passed on, so extra bytes at the end of a longer leaf are
  // ignored.
  push_single(type, leaf.data, structure_size(type));
}

// ---- Delivery

void CVeloZephLev2MdApiImpl::PushMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  // No length comes with the record: the caller must have checked that it holds the whole
  // structure. A null bid or ask means delivery without lists.
  push_with_volumes(L2_DISPATCH_MARKET_DATA, record, sizeof(CVeloZephLev2MarketDataField), bid, ask);
}
void CVeloZephLev2MdApiImpl::PushPHMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  push_with_volumes(L2_DISPATCH_PH_MARKET_DATA, record, sizeof(CVeloZephLev2PHMarketDataField), bid, ask);
}
#define VELO_L2_PUSH(Name, Type, MessageId)                                   \
  void CVeloZephLev2MdApiImpl::Push##Name(const void* record) {               \
    push_single(Type, record, sizeof(CVeloZephLev2##Name##Field));            \
  }
VELO_L2_SINGLE_RECORDS(VELO_L2_PUSH)
#undef VELO_L2_PUSH

template <class Fill>
void CVeloZephLev2MdApiImpl::append_dispatch(std::uint16_t length, Fill fill) {
  // Reserving, filling and appending must be one step, or two delivering threads could write into
  // the same room. fill runs under this lock, so it must not take m_delivery_mutex again, and it
  // has to write all length bytes. The post comes after the append so that the woken thread finds
  // the record.
  std::lock_guard<std::mutex> lock(m_delivery_mutex);
  char* room = m_dispatch_flow->reserve(length);
  fill(room);
  m_dispatch_flow->append(length);
  m_dispatch_thread->semaphore()->post();
}

void CVeloZephLev2MdApiImpl::push_with_volumes(std::uint8_t type, const void* record, std::size_t size,
                                               const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  // One missing side drops both lists, on either route below.
  const bool lists = bid != nullptr && ask != nullptr;
  if (m_dispatch_flow != nullptr) {
    // The record keeps the counts it copies (at most 50 a side), so its offsets hold.
    const int bids = lists ? clamp_count(bid->count) : 0;
    const int asks = lists ? clamp_count(ask->count) : 0;
    // The head is the type byte, the two count bytes and the structure. With 2 bids and 3 asks, 20
    // bytes of volumes follow it, and the asks start at head + 8. poll reads the same layout, so
    // the two must change together.
    const std::size_t head = 3 + size;
    const auto length = static_cast<std::uint16_t>(head + 4 * (bids + asks));
    append_dispatch(length, [&](char* out) {
      out[0] = static_cast<char>(type);
      out[1] = static_cast<char>(bids);
      out[2] = static_cast<char>(asks);
      // Any type other than L2_DISPATCH_MARKET_DATA is built as the PH structure, so callers may
      // pass only these two types, with the size that belongs to each.
      if (type == L2_DISPATCH_MARKET_DATA) {
        const auto s = build_structure<CVeloZephLev2MarketDataField>(record);
        std::memcpy(out + 3, &s, size);
      } else {
        const auto s = build_structure<CVeloZephLev2PHMarketDataField>(record);
        std::memcpy(out + 3, &s, size);
      }
      if (bids > 0) std::memcpy(out + head, bid->volumes, 4 * static_cast<std::size_t>(bids));
      if (asks > 0) std::memcpy(out + head + 4 * bids, ask->volumes, 4 * static_cast<std::size_t>(asks));
    });
    return;
  }
  // The pointer is loaded once, so the null check and the call below use the same value even if
  // m_spi changes in between.
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  // Volumes copied out of the record (aligned for the callback), at most 50 a side; the counts
  // go to the callback as received.
  std::int32_t bid_volumes[kMaxVolumes] = {};
  std::int32_t ask_volumes[kMaxVolumes] = {};
  int bid_count = 0, ask_count = 0;
  int* bid_ptr = nullptr;
  int* ask_ptr = nullptr;
  // Without lists the callback gets zero counts and null pointers. With them both pointers are
  // set, even for a count of 0.
  if (lists) {
    bid_count = bid->count;
    ask_count = ask->count;
    std::memcpy(bid_volumes, bid->volumes, 4 * static_cast<std::size_t>(clamp_count(bid_count)));
    std::memcpy(ask_volumes, ask->volumes, 4 * static_cast<std::size_t>(clamp_count(ask_count)));
    bid_ptr = bid_volumes;
    ask_ptr = ask_volumes;
  }
  if (type == L2_DISPATCH_MARKET_DATA) {
    // The structure is built before the lock is taken, which leaves only the callback under it.
    // The lock lets one callback run at a time when several threads deliver, so a callback must
    // not come back into a path that takes m_delivery_mutex.
    auto s = build_structure<CVeloZephLev2MarketDataField>(record);
    std::lock_guard<std::mutex> lock(m_delivery_mutex);
    spi->OnRtnMarketData(&s, bid_count, bid_ptr, ask_count, ask_ptr);
  } else {
    auto s = build_structure<CVeloZephLev2PHMarketDataField>(record);
    std::lock_guard<std::mutex> lock(m_delivery_mutex);
    spi->OnRtnPHMarketData(&s, bid_count, bid_ptr, ask_count, ask_ptr);
  }
}

void CVeloZephLev2MdApiImpl::push_single(std::uint8_t type, const void* record, std::size_t size) {
  if (m_dispatch_flow != nullptr) {
    // A record delivered alone has a head of one byte, its type, with no counts; poll therefore
    // reads its structure from offset 1 and not 3.
    append_dispatch(static_cast<std::uint16_t>(1 + size), [&](char* out) {
      out[0] = static_cast<char>(type);
      // Build the structure (texts bounded) on the way in.
      switch (type) {
#define VELO_L2_BUILD(Name, Type, MessageId)                                  \
  case Type: {                                                                \
    const auto s = build_structure<CVeloZephLev2##Name##Field>(record);       \
    std::memcpy(out + 1, &s, sizeof(s));                                      \
    break;                                                                    \
  }
        VELO_L2_SINGLE_RECORDS(VELO_L2_BUILD)
#undef VELO_L2_BUILD
        default:
          break;
      }
    });
    return;
  }
  if (m_spi.load() == nullptr) return;
  deliver_single(type, record);
}

void CVeloZephLev2MdApiImpl::deliver_single(std::uint8_t type, const void* record) {
  // Loaded and checked again here, because m_spi may have changed since push_single looked at it.
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  switch (type) {
#define VELO_L2_DELIVER(Name, Type, MessageId)                       \
  case Type: {                                                       \
    auto s = build_structure<CVeloZephLev2##Name##Field>(record);    \
    std::lock_guard<std::mutex> lock(m_delivery_mutex);              \
    spi->OnRtn##Name(&s);                                            \
    break;                                                           \
  }
    VELO_L2_SINGLE_RECORDS(VELO_L2_DELIVER)
#undef VELO_L2_DELIVER
    default:
      break;
  }
}

bool CVeloZephLev2MdApiImpl::poll() {
  // Only the dispatch thread may advance the reader; a call from another thread does nothing and
  // reports no work.
  if (m_dispatch_reader == nullptr || m_dispatch_thread == nullptr || !m_dispatch_thread->is_current_thread()) {
    return false;
  }
  int taken = 0;
  // The limit bounds the time spent in one call. Records that are skipped with continue count as
  // taken too, since the reader has already moved past them.
  for (; taken < kDrainPerPoll; ++taken) {
    VeloBase::CachedFlow::Iterator::Record* record = m_dispatch_reader->next();
    if (record == nullptr) break;
    const auto* data = reinterpret_cast<const std::uint8_t*>(record->data);
    const std::uint16_t length = record->length;
    const std::uint8_t type = length > 0 ? data[0] : 0;
    // Loaded anew for each record, so a changed callback object takes effect at the next one.
    // While it is null, records are consumed and dropped, not kept for later.
    CVeloZephLev2MdSpi* spi = m_spi.load();
    if (type == L2_DISPATCH_MARKET_DATA || type == L2_DISPATCH_PH_MARKET_DATA) {
      const std::size_t size = structure_size(type);
      const int bids = length >= 3 ? data[1] : 0;
      const int asks = length >= 3 ? data[2] : 0;
      // The check uses the counts as stored: 2 bids and 3 asks need 3 + size + 20 bytes. A record
      // shorter than 3 bytes has its counts read as 0 and fails here as well.
      if (length < 3 + size + 4 * static_cast<std::size_t>(bids + asks) || spi == nullptr) continue;
      std::int32_t bid_volumes[kMaxVolumes] = {};
      std::int32_t ask_volumes[kMaxVolumes] = {};
      std::memcpy(bid_volumes, data + 3 + size, 4 * static_cast<std::size_t>(clamp_count(bids)));
      // The offset uses the stored bid count, because the asks lie behind every stored bid; the
      // clamp only limits what goes into the array.
      std::memcpy(ask_volumes, data + 3 + size + 4 * bids, 4 * static_cast<std::size_t>(clamp_count(asks)));
      // Here a count of 0 gives a null pointer, unlike direct delivery, which passes its array
      // whenever both lists are present.
      int* bid_ptr = bids != 0 ? bid_volumes : nullptr;
      int* ask_ptr = asks != 0 ? ask_volumes : nullptr;
      if (type == L2_DISPATCH_MARKET_DATA) {
        // A plain load is enough, as the structure was already built on its way into the flow.
        // m_delivery_mutex is not held during the callback, so other threads can go on appending.
        auto s = load_record<CVeloZephLev2MarketDataField>(data + 3);
        spi->OnRtnMarketData(&s, bids, bid_ptr, asks, ask_ptr);
      } else {
        auto s = load_record<CVeloZephLev2PHMarketDataField>(data + 3);
        spi->OnRtnPHMarketData(&s, bids, bid_ptr, asks, ask_ptr);
      }
      continue;
    }
    if (structure_size(type) != 0) {  // a record delivered alone
      // The type byte and the whole structure must be there before the structure is read.
      if (length < 1 + structure_size(type) || spi == nullptr) continue;
      switch (type) {
#define VELO_L2_DRAIN(Name, Type, MessageId)                          \
  case Type: {                                                        \
    auto s = load_record<CVeloZephLev2##Name##Field>(data + 1);       \
    spi->OnRtn##Name(&s);                                             \
    break;                                                            \
  }
        VELO_L2_SINGLE_RECORDS(VELO_L2_DRAIN)
#undef VELO_L2_DRAIN
        default:
          break;
      }
      continue;
    }
    std::printf("Unknown market data type![%u]\n", static_cast<unsigned>(type));
    std::fflush(stdout);
  }
  if (taken > 0) {
    // The count is stored before the round is added, so whoever sees a new round finds the count
    // of that round or a later one. An empty pass changes neither.
    m_last_drain.store(taken);
    m_drain_rounds.fetch_add(1);
  }
  return taken > 0;
}

}  // namespace VELOLEV2API
