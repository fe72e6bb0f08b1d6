/*
 * Parses the bodies of three server messages into outputs whose slices point into the input, which
 * must stay alive while they are used. Each parser resets its output, reads the fields in wire
 * order through a cursor and requires the cursor to finish exactly at the end of the body.
 * Extension lists are walked with a callback that picks out the known types. A refusal can leave
 * an output partly filled, so it is usable only after Ok.
 */
#include "tls/server_flight_reader.h"

#include <cstring>

#include "tls/tls_reader.h"

namespace vask::tls {

static constexpr EngineError kRefused = EngineError::ProtocolViolation;

EngineError parse_server_hello(ByteSlice body, ParsedServerHello* out) {
  *out = ParsedServerHello();
  TlsCursor c(body);
  uint16_t version, suite;
  uint8_t compression;
  ByteSlice random;
  TlsCursor echo, exts;
  if (!ok(tls_read_u16(c, &version)) || version != kLegacyVersion) return kRefused;
  if (!ok(tls_read_bytes(c, kRandomSize, &random)) || !ok(tls_read_u8_vector(c, &echo))) return kRefused;
  if (!ok(tls_read_u16(c, &suite)) || suite != kCipherAes128GcmSha256) return kRefused;
  if (!ok(tls_read_u8(c, &compression)) || compression != 0) return kRefused;
  if (!ok(tls_read_u16_vector(c, &exts)) || !c.at_end()) return kRefused;
  bool versions = false, key_share = false;
  EngineError e = tls_walk_extensions(exts.bytes, [&](const TlsExtension& x) -> EngineError {
    TlsCursor d(x.data);
    uint16_t v;
    switch (static_cast<TlsExtensionType>(x.type)) {
      case TlsExtensionType::PreSharedKey:
        // The exact length is tested because the read alone would accept a longer value and leave
        // its tail unnoticed.
        if (x.data.len != 2 || !ok(tls_read_u16(d, &out->selected_identity))) return kRefused;
        out->psk_selected = true;
        return EngineError::Ok;
      case TlsExtensionType::SupportedVersions:
        if (x.data.len != 2 || !ok(tls_read_u16(d, &v)) || v != kTls13Version) return kRefused;
        versions = true;
        return EngineError::Ok;
      case TlsExtensionType::KeyShare: {
        TlsCursor key;
        // A valid value is 36 bytes: 2 for the group, 2 for the key length and 32 for the key. A
        // 37th byte fails d.at_end().
        if (!ok(tls_read_u16(d, &v)) || v != kGroupX25519 || !ok(tls_read_u16_vector(d, &key)) || !d.at_end() ||
            key.bytes.len != kKeyShareSize)
          return kRefused;
        std::memcpy(out->key_share, key.bytes.ptr, kKeyShareSize);
        key_share = true;
        return EngineError::Ok;
      }
      default:
        return EngineError::Ok;
    }
  });
  // The walk also succeeds on a list that lacks an extension, so the required ones are tracked by
  // flags and checked here.
  if (!ok(e) || !versions || !key_share) return kRefused;
  return EngineError::Ok;
}

EngineError parse_encrypted_extensions(ByteSlice body, ParsedEncryptedExtensions* out) {
  *out = ParsedEncryptedExtensions();
  TlsCursor c(body);
  TlsCursor exts;
  if (!ok(tls_read_u16_vector(c, &exts)) || !c.at_end()) return kRefused;
  bool transport_params = false;
  EngineError e = tls_walk_extensions(exts.bytes, [&](const TlsExtension& x) -> EngineError {
    switch (static_cast<TlsExtensionType>(x.type)) {
      case TlsExtensionType::ApplicationLayerProtocolNegotiation: {
        TlsCursor d(x.data);
        TlsCursor list, name;
        // The list must fill the extension and the first name must fill the list. 00 03 02 68 33
        // passes; a second name would leave the list cursor short of its end.
        if (!ok(tls_read_u16_vector(d, &list)) || !d.at_end() || !ok(tls_read_u8_vector(list, &name)) ||
            !list.at_end() || name.bytes.len == 0)
          return kRefused;
        out->alpn = name.bytes;
        out->has_alpn = true;
        return EngineError::Ok;
      }
      case TlsExtensionType::EarlyData:
        if (x.data.len != 0) return kRefused;
        out->early_data = true;
        return EngineError::Ok;
      case TlsExtensionType::QuicTransportParameters:
        out->transport_params = x.data;
        // A separate flag is needed because an extension with zero bytes of data still counts as
        // present, and its slice would look like a missing one.
        transport_params = true;
        return EngineError::Ok;
      default:
        return EngineError::Ok;
    }
  });
  if (!ok(e) || !transport_params) return kRefused;
  return EngineError::Ok;
}

EngineError parse_certificate_leaf(ByteSlice body, ByteSlice* leaf) {
  *leaf = ByteSlice();
  if (body.len == 0) return kRefused;
  TlsCursor c(body);
  TlsCursor context, list;
  if (!ok(tls_read_u8_vector(c, &context)) || !ok(tls_read_u24_vector(c, &list)) || !c.at_end()) return kRefused;
  // An empty list is a success with an empty leaf, so the caller has to check the leaf's length
  // itself.
  if (list.at_end()) return EngineError::Ok;
  TlsCursor data, exts;
  // The entry's extensions are read only to prove that they lie inside the list; their content is
  // dropped.
  if (!ok(tls_read_u24_vector(list, &data)) || !ok(tls_read_u16_vector(list, &exts))) return kRefused;
  *leaf = data.bytes;
  return EngineError::Ok;
}

}  // namespace vask::tls
