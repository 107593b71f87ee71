// Decoders of the query answers (message 0xFFEF on the query session's dialogue flow): one
// package becomes at most one OnRspQry<X> call, chosen by the envelope's FieldID.
#include <cstring>

#include "orderapi/wire/query_fields.def"
#include "orderapi/decode_detail.h"
#include "orderapi/response_decoders.h"
#include "util/errortext.h"

namespace ZIVOZUVUVERU::decode {

namespace {

using detail::fill;
using detail::LeafWalker;
using detail::zero;
using VeloBase::ZephNode;

using Spi = CVeloZephTraderSpi;

constexpr char kEndFlag = '3';
constexpr char kErrorTextSystem = '0';

void set_message(CVeloZephRspInfoField& info, const char* text) { VeloBase::zeph_copy_cstr(info.ErrorMsg, text); }

template <class Set, class Api>
DecodeResult report(LeafWalker& walk, const wire::QryRspInfoField& envelope, Spi* spi,
                    void (Spi::*callback)(Api*, CVeloZephRspInfoField*, int, bool)) {
  // StructMeta has one info object per structure, so comparing addresses compares types: pairing a
  // result field with another query's callback stops the build.
  static_assert(wire::FieldMeta<Set>::info.api == &meta::StructMeta<Api>::info,
                "the result field carries the callback's structure");
  CVeloZephRspInfoField info;
  // Keeps ErrorID 0 on the two success paths below, which set only the message.
  zero(info);

  // Tested before EndFlag, so a package with both an error and '3' gives one callback, the error.
  // Neither path reads a second leaf.
  if (envelope.ErrorID != 0) {
    info.ErrorID = envelope.ErrorID;
    set_message(info, VeloBase::ErrorTextTable::instance()->lookup(envelope.ErrorID, kErrorTextSystem));
    if (spi != nullptr) (spi->*callback)(nullptr, &info, envelope.RequestID, true);
    return DecodeResult::Delivered;
  }

  set_message(info, kQuerySuccessText);
  if (envelope.EndFlag == kEndFlag) {
    if (spi != nullptr) (spi->*callback)(nullptr, &info, envelope.RequestID, true);
    return DecodeResult::Delivered;
  }

  detail::Leaf leaf;
  Set set;
  // The walker already stands past the envelope, so this takes the second leaf. A failure returns
  // before the callback.
  if (!walk.next(leaf) || !detail::take(leaf, set, envelope.FieldID)) return DecodeResult::Malformed;
  Api record;
  // Members of the structure that have no column in Set stay zero.
  zero(record);
  fill(record, set);
  if (spi != nullptr) (spi->*callback)(&record, &info, envelope.RequestID, false);
  return DecodeResult::Delivered;
}

}  // namespace

DecodeResult handle_query_answer(const ZephNode::Header* root, CVeloZephTraderSpi* spi) {
  if (root == nullptr) return DecodeResult::Malformed;
  LeafWalker walk(root);
  wire::QryRspInfoField envelope;
  // Advances walk, which report receives by reference; a fresh walker there would meet the
  // envelope again instead of the record.
  if (!detail::take_next(walk, envelope)) return DecodeResult::Malformed;

  switch (envelope.FieldID) {
// Api is deduced from the callback's type, so a row need not name the structure.
#define VELO_QUERY_CASE(E, ParamId, ParamSize, SetId, SetSize) \
  case SetId:                                                  \
    return report<wire::QrySearch##E##Set>(walk, envelope, spi, &Spi::OnRspQry##E);
    VELO_QRY_PAIRS(VELO_QUERY_CASE, VELO_QUERY_CASE)
#undef VELO_QUERY_CASE
    default:
      return DecodeResult::Unknown;
  }
}

}  // namespace ZIVOZUVUVERU::decode
