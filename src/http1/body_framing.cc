/*
 * Turns already parsed header facts and status rules into one framing decision, reading no message
 * bytes itself.
 */
#include "http1/body_framing.h"

namespace vask {
namespace {

bool is_head(ByteSlice m) { return m.len == 4 && equals_ignore_case(m, "HEAD"); }
bool is_connect(ByteSlice m) { return m.len == 7 && equals_ignore_case(m, "CONNECT"); }

}  // namespace

bool response_has_no_body(ByteSlice method, unsigned status) {
  if ((status >= 100 && status <= 199) || status == 204 || status == 304) return true;
  if (is_head(method)) return true;
  return is_connect(method) && status >= 200 && status <= 299;
}

bool response_forbids_transfer_encoding(ByteSlice method, unsigned status) {
  // Unlike the no-body rule, 304 and answers to HEAD are absent, so those may still carry the
  // field.
  if ((status >= 100 && status <= 199) || status == 204) return true;
  return is_connect(method) && status >= 200 && status <= 299;
}

EngineError decide_body_framing(const FramingFacts& facts, FramingFlags flags, BodyFraming* out) {
  *out = BodyFraming{};
  if (facts.has_transfer_encoding && facts.has_content_length) return EngineError::InvalidFraming;
  if (facts.has_transfer_encoding && flags.forbids_transfer_encoding) return EngineError::InvalidFraming;
  // Sits after the conflict checks but before the coding check: an answer to HEAD with both fields
  // fails, while one with an unchunked coding passes.
  if (flags.bodyless) return EngineError::Ok;
  if (facts.has_transfer_encoding) {
    if (!facts.chunked || facts.after_chunked) return EngineError::InvalidFraming;
    out->kind = BodyFramingKind::Chunked;
    return EngineError::Ok;
  }
  if (facts.has_content_length) {
    // A length of 0 keeps kind None, the same result as a message without a body.
    if (facts.content_length > 0) {
      out->kind = BodyFramingKind::ContentLength;
      out->length = facts.content_length;
    }
    return EngineError::Ok;
  }
  if (flags.is_response) out->kind = BodyFramingKind::UntilClose;
  return EngineError::Ok;
}

}  // namespace vask
