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
  std::memcpy(static_cast<void*>(&out), data, sizeof(T));
  return out;
}

// The structure handed to a callback: every member copied, texts bounded and NUL-terminated.
template <class T>
T build_structure(const void* record) {
  const T from = load_record<T>(record);
  T to;
  VeloBase::zero_record(to);
  std::memcpy(static_cast<void*>(&to), &from, sizeof(T));
  // SecurityID keeps nothing after its NUL.
  VeloBase::copy_text(to.SecurityID, from.SecurityID);
  return to;
}

int clamp_count(int count) { return count < 0 ? 0 : (count > CVeloZephLev2MdApiImpl::kMaxVolumes ? CVeloZephLev2MdApiImpl::kMaxVolumes : count); }

// The structure size of each single-record dispatch type (index 2 to 8; 1 and 5 carry lists).
constexpr std::size_t kStructureSize[9] = {
    0,
    sizeof(CVeloZephLev2MarketDataField),
    sizeof(CVeloZephLev2IndexField),
    sizeof(CVeloZephLev2TransactionField),
    sizeof(CVeloZephLev2OrderDetailField),
    sizeof(CVeloZephLev2PHMarketDataField),
    sizeof(CVeloZephLev2PHTransactionField),
    sizeof(CVeloZephLev2ResendTransactionField),
    sizeof(CVeloZephLev2ResendOrderDetailField),
};

}  // namespace

// ---- TCP push decoders

void CVeloZephLev2MdApiImpl::OnPush(std::uint16_t message_id, const ZephNode::Header* root) {
  if (message_id == L2_RTN_MARKET_DATA) {
    DecodeRtnMarketData(root);
  } else if (message_id == L2_RTN_PH_MARKET_DATA) {
    DecodeRtnPHMarketData(root);
  } else {
    DecodeRtnSingle(message_id, root);
  }
}

void CVeloZephLev2MdApiImpl::DecodeRtnMarketData(const ZephNode::Header* root) {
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
  if (bid == nullptr || ask == nullptr) {
    PushPHMarketData(record, nullptr, nullptr);
    return;
  }
  const Lev2VolumeSide bid_side{load_record<std::int32_t>(bid), bid + 4};
  const Lev2VolumeSide ask_side{load_record<std::int32_t>(ask), ask + 4};
  PushPHMarketData(record, &bid_side, &ask_side);
}

void CVeloZephLev2MdApiImpl::DecodeRtnSingle(std::uint16_t message_id, const ZephNode::Header* root) {
  std::uint8_t type = 0;
  switch (message_id) {
    case L2_RTN_INDEX: type = L2_DISPATCH_INDEX; break;
    case L2_RTN_TRANSACTION: type = L2_DISPATCH_TRANSACTION; break;
    case L2_RTN_ORDER_DETAIL: type = L2_DISPATCH_ORDER_DETAIL; break;
    case L2_RTN_PH_TRANSACTION: type = L2_DISPATCH_PH_TRANSACTION; break;
    case L2_RTN_RESEND_TRANSACTION: type = L2_DISPATCH_RESEND_TRANSACTION; break;
    case L2_RTN_RESEND_ORDER_DETAIL: type = L2_DISPATCH_RESEND_ORDER_DETAIL; break;
    default: return;
  }
  VeloBase::ZephLeafWalker walker(root);
  VeloBase::ZephLeaf leaf;
  // The first leaf whatever its id, when it holds the whole record.
  if (!walker.next(leaf) || leaf.length < kStructureSize[type]) return;
  push_single(type, leaf.data, kStructureSize[type]);
}

// ---- Delivery

void CVeloZephLev2MdApiImpl::PushMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  push_with_volumes(L2_DISPATCH_MARKET_DATA, record, sizeof(CVeloZephLev2MarketDataField), bid, ask);
}
void CVeloZephLev2MdApiImpl::PushPHMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  push_with_volumes(L2_DISPATCH_PH_MARKET_DATA, record, sizeof(CVeloZephLev2PHMarketDataField), bid, ask);
}
void CVeloZephLev2MdApiImpl::PushIndex(const void* r) { push_single(L2_DISPATCH_INDEX, r, kStructureSize[2]); }
void CVeloZephLev2MdApiImpl::PushTransaction(const void* r) { push_single(L2_DISPATCH_TRANSACTION, r, kStructureSize[3]); }
void CVeloZephLev2MdApiImpl::PushOrderDetail(const void* r) { push_single(L2_DISPATCH_ORDER_DETAIL, r, kStructureSize[4]); }
void CVeloZephLev2MdApiImpl::PushPHTransaction(const void* r) { push_single(L2_DISPATCH_PH_TRANSACTION, r, kStructureSize[6]); }
void CVeloZephLev2MdApiImpl::PushResendTransaction(const void* r) {
  push_single(L2_DISPATCH_RESEND_TRANSACTION, r, kStructureSize[7]);
}
void CVeloZephLev2MdApiImpl::PushResendOrderDetail(const void* r) {
  push_single(L2_DISPATCH_RESEND_ORDER_DETAIL, r, kStructureSize[8]);
}

template <class Fill>
void CVeloZephLev2MdApiImpl::append_dispatch(std::uint16_t length, Fill fill) {
  std::lock_guard<std::mutex> lock(m_delivery_mutex);
  char* room = m_dispatch_flow->reserve(length);
  fill(room);
  m_dispatch_flow->append(length);
  m_dispatch_thread->semaphore()->post();
}

void CVeloZephLev2MdApiImpl::push_with_volumes(std::uint8_t type, const void* record, std::size_t size,
                                               const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  const bool lists = bid != nullptr && ask != nullptr;
  if (m_dispatch_flow != nullptr) {
    // The record keeps the counts it copies (at most 50 a side), so its offsets hold.
    const int bids = lists ? clamp_count(bid->count) : 0;
    const int asks = lists ? clamp_count(ask->count) : 0;
    const std::size_t head = 3 + size;
    const auto length = static_cast<std::uint16_t>(head + 4 * (bids + asks));
    append_dispatch(length, [&](char* out) {
      out[0] = static_cast<char>(type);
      out[1] = static_cast<char>(bids);
      out[2] = static_cast<char>(asks);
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
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  // Volumes copied out of the record (aligned for the callback), at most 50 a side; the counts
  // go to the callback as received.
  std::int32_t bid_volumes[kMaxVolumes] = {};
  std::int32_t ask_volumes[kMaxVolumes] = {};
  int bid_count = 0, ask_count = 0;
  int* bid_ptr = nullptr;
  int* ask_ptr = nullptr;
  if (lists) {
    bid_count = bid->count;
    ask_count = ask->count;
    std::memcpy(bid_volumes, bid->volumes, 4 * static_cast<std::size_t>(clamp_count(bid_count)));
    std::memcpy(ask_volumes, ask->volumes, 4 * static_cast<std::size_t>(clamp_count(ask_count)));
    bid_ptr = bid_volumes;
    ask_ptr = ask_volumes;
  }
  if (type == L2_DISPATCH_MARKET_DATA) {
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
    append_dispatch(static_cast<std::uint16_t>(1 + size), [&](char* out) {
      out[0] = static_cast<char>(type);
      // Build the structure (texts bounded) on the way in.
      alignas(8) char structure[sizeof(CVeloZephLev2IndexField)];
      switch (type) {
#define VELO_L2_BUILD(T, S)                                    \
  case T: {                                                    \
    const auto s = build_structure<S>(record);                 \
    std::memcpy(structure, &s, sizeof(S));                     \
    break;                                                     \
  }
        VELO_L2_BUILD(L2_DISPATCH_INDEX, CVeloZephLev2IndexField)
        VELO_L2_BUILD(L2_DISPATCH_TRANSACTION, CVeloZephLev2TransactionField)
        VELO_L2_BUILD(L2_DISPATCH_ORDER_DETAIL, CVeloZephLev2OrderDetailField)
        VELO_L2_BUILD(L2_DISPATCH_PH_TRANSACTION, CVeloZephLev2PHTransactionField)
        VELO_L2_BUILD(L2_DISPATCH_RESEND_TRANSACTION, CVeloZephLev2ResendTransactionField)
        VELO_L2_BUILD(L2_DISPATCH_RESEND_ORDER_DETAIL, CVeloZephLev2ResendOrderDetailField)
#undef VELO_L2_BUILD
        default:
          break;
      }
      std::memcpy(out + 1, structure, size);
    });
    return;
  }
  if (m_spi.load() == nullptr) return;
  deliver_single(type, record);
}

void CVeloZephLev2MdApiImpl::deliver_single(std::uint8_t type, const void* record) {
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  switch (type) {
#define VELO_L2_DELIVER(T, S, Callback)                   \
  case T: {                                               \
    auto s = build_structure<S>(record);                  \
    std::lock_guard<std::mutex> lock(m_delivery_mutex);   \
    spi->Callback(&s);                                    \
    break;                                                \
  }
    VELO_L2_DELIVER(L2_DISPATCH_INDEX, CVeloZephLev2IndexField, OnRtnIndex)
    VELO_L2_DELIVER(L2_DISPATCH_TRANSACTION, CVeloZephLev2TransactionField, OnRtnTransaction)
    VELO_L2_DELIVER(L2_DISPATCH_ORDER_DETAIL, CVeloZephLev2OrderDetailField, OnRtnOrderDetail)
    VELO_L2_DELIVER(L2_DISPATCH_PH_TRANSACTION, CVeloZephLev2PHTransactionField, OnRtnPHTransaction)
    VELO_L2_DELIVER(L2_DISPATCH_RESEND_TRANSACTION, CVeloZephLev2ResendTransactionField, OnRtnResendTransaction)
    VELO_L2_DELIVER(L2_DISPATCH_RESEND_ORDER_DETAIL, CVeloZephLev2ResendOrderDetailField, OnRtnResendOrderDetail)
#undef VELO_L2_DELIVER
    default:
      break;
  }
}

bool CVeloZephLev2MdApiImpl::poll() {
  if (m_dispatch_reader == nullptr || m_dispatch_thread == nullptr || !m_dispatch_thread->is_current_thread()) {
    return false;
  }
  int taken = 0;
  for (; taken < kDrainPerPoll; ++taken) {
    VeloBase::CachedFlow::Iterator::Record* record = m_dispatch_reader->next();
    if (record == nullptr) break;
    const auto* data = reinterpret_cast<const std::uint8_t*>(record->data);
    const std::uint16_t length = record->length;
    const std::uint8_t type = length > 0 ? data[0] : 0;
    CVeloZephLev2MdSpi* spi = m_spi.load();
    if (type == L2_DISPATCH_MARKET_DATA || type == L2_DISPATCH_PH_MARKET_DATA) {
      const std::size_t size = kStructureSize[type];
      const int bids = length >= 3 ? data[1] : 0;
      const int asks = length >= 3 ? data[2] : 0;
      if (length < 3 + size + 4 * static_cast<std::size_t>(bids + asks) || spi == nullptr) continue;
      std::int32_t bid_volumes[kMaxVolumes] = {};
      std::int32_t ask_volumes[kMaxVolumes] = {};
      std::memcpy(bid_volumes, data + 3 + size, 4 * static_cast<std::size_t>(clamp_count(bids)));
      std::memcpy(ask_volumes, data + 3 + size + 4 * bids, 4 * static_cast<std::size_t>(clamp_count(asks)));
      int* bid_ptr = bids != 0 ? bid_volumes : nullptr;
      int* ask_ptr = asks != 0 ? ask_volumes : nullptr;
      if (type == L2_DISPATCH_MARKET_DATA) {
        auto s = load_record<CVeloZephLev2MarketDataField>(data + 3);
        spi->OnRtnMarketData(&s, bids, bid_ptr, asks, ask_ptr);
      } else {
        auto s = load_record<CVeloZephLev2PHMarketDataField>(data + 3);
        spi->OnRtnPHMarketData(&s, bids, bid_ptr, asks, ask_ptr);
      }
      continue;
    }
    if (type >= L2_DISPATCH_INDEX && type <= L2_DISPATCH_RESEND_ORDER_DETAIL) {
      if (length < 1 + kStructureSize[type] || spi == nullptr) continue;
      switch (type) {
#define VELO_L2_DRAIN(T, S, Callback)                  \
  case T: {                                            \
    auto s = load_record<S>(data + 1);                 \
    spi->Callback(&s);                                 \
    break;                                             \
  }
        VELO_L2_DRAIN(L2_DISPATCH_INDEX, CVeloZephLev2IndexField, OnRtnIndex)
        VELO_L2_DRAIN(L2_DISPATCH_TRANSACTION, CVeloZephLev2TransactionField, OnRtnTransaction)
        VELO_L2_DRAIN(L2_DISPATCH_ORDER_DETAIL, CVeloZephLev2OrderDetailField, OnRtnOrderDetail)
        VELO_L2_DRAIN(L2_DISPATCH_PH_TRANSACTION, CVeloZephLev2PHTransactionField, OnRtnPHTransaction)
        VELO_L2_DRAIN(L2_DISPATCH_RESEND_TRANSACTION, CVeloZephLev2ResendTransactionField, OnRtnResendTransaction)
        VELO_L2_DRAIN(L2_DISPATCH_RESEND_ORDER_DETAIL, CVeloZephLev2ResendOrderDetailField, OnRtnResendOrderDetail)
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
    m_last_drain.store(taken);
    m_drain_rounds.fetch_add(1);
  }
  return taken > 0;
}

}  // namespace VELOLEV2API
