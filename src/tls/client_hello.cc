/*
 * Builds the client's first message and reads it on the server side. Writing lays out the
 * extensions with nested length slots, puts the PSK last and fills in its binder once all lengths
 * are final; begin_client_handshake wraps this and records in ClientHandshake what the later steps
 * compare against. Reading walks the extensions once, gathers flags in Offers, then judges the
 * combination as a whole. The parsed result holds slices of the input message, so that message
 * must stay alive while they are used.
 */
#include "tls/client_hello.h"

#include <cstring>

#include "crypto/sha256.h"
#include "tls/key_schedule.h"
#include "tls/tls_reader.h"
#include "tls/tls_writer.h"

namespace vask::tls {
// Appends to w, which may already hold other bytes. On a late failure w can be left with part of a
// message.
EngineError write_client_hello(ByteBuffer& w, const ClientHelloParams& p) {
  const bool resuming = p.resumption && p.resumption->present;
  // The identity has a u16 length and must not be empty; read_pre_shared_key refuses an empty one
  // on the other side.
  if (resuming && (p.resumption->identity.len == 0 || p.resumption->identity.len > 0xffff))
    return EngineError::EncodingError;
  if (p.alpn.present && p.alpn.bytes.len > kMaxAlpnLength) return EngineError::EncodingError;

  const size_t start = w.size();
  MessageWriter x{w};
  // Slots nest, so they are closed in reverse order: an outer length counts the inner length bytes
  // too.
  LengthSlot body = x.message(static_cast<uint8_t>(HandshakeType::ClientHello));
  x.u16(kLegacyVersion);
  x.bytes(ByteSlice(p.random, kRandomSize));
  x.u8(0);  // empty legacy_session_id
  x.u16(2);
  x.u16(kCipherAes128GcmSha256);
  x.u8(1);
  x.u8(0);  // null compression
  LengthSlot exts = x.open(2);

  if (p.server_name.present) {
    LengthSlot ext = x.extension(ext_code(TlsExtensionType::ServerName));
    LengthSlot list = x.open(2);
    x.u8(0);  // host_name
    LengthSlot name = x.open(2);
    x.bytes(p.server_name.bytes);
    x.close(name);
    x.close(list);
    x.close(ext);
  }
  LengthSlot ext = x.extension(ext_code(TlsExtensionType::SupportedGroups));
  x.u16(2);
  x.u16(kGroupX25519);
  x.close(ext);
  ext = x.extension(ext_code(TlsExtensionType::SignatureAlgorithms));
  x.u16(2);
  x.u16(kSigEcdsaSecp256r1Sha256);
  x.close(ext);
  if (p.alpn.present) {
    ext = x.extension(ext_code(TlsExtensionType::ApplicationLayerProtocolNegotiation));
    // A list length wraps a one-byte name length. A 2-byte name gives a name length of 2, a list
    // length of 3 and 5 bytes of extension data.
    LengthSlot list = x.open(2);
    LengthSlot name = x.open(1);
    x.bytes(p.alpn.bytes);
    x.close(name);
    x.close(list);
    x.close(ext);
  }
  ext = x.extension(ext_code(TlsExtensionType::SupportedVersions));
  x.u8(2);
  x.u16(kTls13Version);
  x.close(ext);
  ext = x.extension(ext_code(TlsExtensionType::KeyShare));
  // The list holds one entry: 2 bytes of group, 2 of length and the 32-byte key, 36 in all.
  LengthSlot shares = x.open(2);
  x.u16(kGroupX25519);
  x.u16(kKeyShareSize);
  x.bytes(ByteSlice(p.key_share, kKeyShareSize));
  x.close(shares);
  x.close(ext);
  ext = x.extension(ext_code(TlsExtensionType::QuicTransportParameters));
  x.bytes(p.transport_params);
  x.close(ext);
  // Sent even without a PSK, since a TLS 1.3 server issues tickets only for modes the client has
  // advertised.
  ext = x.extension(ext_code(TlsExtensionType::PskKeyExchangeModes));
  x.u8(1);
  x.u8(kPskDheKe);
  x.close(ext);

  size_t binders_at = 0;
  if (resuming) {
    if (p.resumption->early_data) {
      // The extension is an empty marker; parse_client_hello refuses one with data.
      ext = x.extension(ext_code(TlsExtensionType::EarlyData));
      x.close(ext);
    }
    // TLS 1.3 requires pre_shared_key to be the last extension. The binder step below also counts
    // on it, as it finds the binder at the end of the buffer.
    ext = x.extension(ext_code(TlsExtensionType::PreSharedKey));
    LengthSlot identities = x.open(2);
    LengthSlot identity = x.open(2);
    x.bytes(p.resumption->identity);
    x.close(identity);
    x.u32(p.resumption->obfuscated_ticket_age);
    x.close(identities);
    // Marks where the binders list starts, its own u16 length included, because the binder hash
    // stops before that length.
    binders_at = w.size();
    LengthSlot binders = x.open(2);
    LengthSlot binder = x.open(1);
    // Reserves the binder's bytes so that the enclosing lengths come out right before the real
    // value is known.
    const uint8_t placeholder[kSecretSize] = {};
    x.bytes(ByteSlice(placeholder, kSecretSize));
    x.close(binder);
    x.close(binders);
    x.close(ext);
  }
  x.close(exts);
  x.close(body);
  // The writer keeps its error in e, so one test after the last close covers all the writes above.
  if (!ok(x.e)) return x.e;

  if (resuming) {
    // The binder covers the finished message up to its binders list, so
    // every outer length is already final here.
    uint8_t hash[kSecretSize];
    // Hashing begins at start, not at the head of the buffer. The part left out is 2 + 1 + 32 = 35
    // bytes, so a 300-byte message is hashed over its first 265.
    crypto::sha256(ByteSlice(w.data() + start, binders_at - start), hash);
    // The binder is the last field of the message, so it overwrites the final 32 bytes.
    psk_binder(p.resumption->psk, hash, w.data() + w.size() - kSecretSize);
  }
  return EngineError::Ok;
}

// Expects an empty hello buffer, because the transcript takes in the buffer's whole content. The
// values in config are borrowed for writing, and those needed later are copied into hs.
EngineError begin_client_handshake(const ClientHandshakeConfig& config, ByteSlice transport_params,
                                   ClientHandshake* hs, ByteBuffer* hello) {
  *hs = ClientHandshake();
  if (!ok(crypto::x25519_key_pair(config.ephemeral_seed, &hs->key_share))) return EngineError::ProtocolViolation;
  static const uint8_t kZeroKey[kKeyShareSize] = {};
  if (std::memcmp(hs->key_share.public_key, kZeroKey, kKeyShareSize) == 0) return EngineError::ProtocolViolation;

  const ResumptionOptions& r = config.resumption;
  ClientHelloParams p;
  p.random = config.random;
  p.key_share = hs->key_share.public_key;
  p.server_name = config.server_name;
  p.alpn = config.alpn;
  p.transport_params = transport_params;
  p.resumption = &r;
  EngineError e = write_client_hello(*hello, p);
  // A bad ALPN or identity length is reported as a refusal; other errors, such as a failed
  // allocation, pass through unchanged.
  if (e == EngineError::EncodingError) return EngineError::ProtocolViolation;
  if (!ok(e)) return e;

  if (r.present) {
    std::memcpy(hs->resumption_psk, r.psk, kSecretSize);
    hs->psk_offered = 1;
  }
  if (config.alpn.present) {
    // write_client_hello has already held this length to kMaxAlpnLength, so the copy must stay
    // after that call.
    std::memcpy(hs->alpn, config.alpn.bytes.ptr, config.alpn.bytes.len);
    hs->alpn_len = uint8_t(config.alpn.bytes.len);
  }
  // An empty certificate counts as none: pin_present stays unset, and check_server_certificate
  // then refuses a full handshake.
  if (config.server_certificate.present && config.server_certificate.bytes.len > 0) {
    crypto::sha256(config.server_certificate.bytes, hs->pinned_certificate_hash);
    hs->pin_present = 1;
  }
  // The binder is already in place, so the transcript sees the bytes exactly as they are sent.
  hs->transcript.update(hello->slice());
  if (r.present && r.early_data) {
    uint8_t hash[kSecretSize];
    // The early secret depends on the ClientHello alone, so it is derived before any reply is
    // added to the transcript.
    transcript_hash(hs->transcript, hash);
    client_early_traffic_secret(r.psk, hash, hs->client_early_traffic_secret);
    hs->client_early_traffic_secret_present = 1;
  }
  hs->state = ClientHandshakeState::WaitServerHello;
  return EngineError::Ok;
}

// ---- Reading a ClientHello (server side) ----

namespace {

constexpr EngineError kRefused = EngineError::ProtocolViolation;

// Offer flags gathered while walking the extensions.
struct Offers {
  bool server_name = false;
  bool groups = false;
  bool x25519_group = false;
  bool sigalgs = false;
  bool ecdsa_p256 = false;
  bool versions = false;
  bool tls13 = false;
  bool modes = false;
  bool dhe_ke = false;
  bool key_share = false;
  bool transport_params = false;
  size_t psk_end = 0;  // offset in the body where pre_shared_key's data ends
};

// Compares whole pairs from even offsets, so 04 04 03 03 holds 0x0404 and 0x0303 but not 0x0403.
// Callers refuse odd lengths first; a lone last byte would be ignored.
bool even_u16_list_contains(ByteSlice list, uint16_t wanted) {
  for (size_t i = 0; i + 1 < list.len; i += 2)
    if ((uint16_t(list[i]) << 8 | list[i + 1]) == wanted) return true;
  return false;
}

// A non-empty u16 vector of even length that fills `data`.
EngineError read_u16_code_list(ByteSlice data, ByteSlice* list) {
  TlsCursor c(data);
  TlsCursor v;
  if (!ok(tls_read_u16_vector(c, &v)) || !c.at_end() || v.bytes.len == 0 || v.bytes.len % 2) return kRefused;
  *list = v.bytes;
  return EngineError::Ok;
}

// Checks the layout without returning the name. Entries of another type are skipped but must still
// be well framed, and a second host name is refused.
EngineError read_server_name(ByteSlice data) {
  TlsCursor c(data);
  TlsCursor list;
  if (!ok(tls_read_u16_vector(c, &list)) || !c.at_end() || list.at_end()) return kRefused;
  bool host_seen = false;
  while (!list.at_end()) {
    uint8_t type;
    TlsCursor name;
    if (!ok(tls_read_u8(list, &type)) || !ok(tls_read_u16_vector(list, &name))) return kRefused;
    if (type == 0) {
      if (name.bytes.len == 0 || host_seen) return kRefused;
      host_seen = true;
    }
  }
  return EngineError::Ok;
}

// Walks the list to prove that each name is non-empty and complete, then leaves the raw list for
// alpn_list_contains to search.
EngineError read_alpn(ByteSlice data, ByteSlice* names) {
  TlsCursor c(data);
  TlsCursor list;
  if (!ok(tls_read_u16_vector(c, &list)) || !c.at_end() || list.at_end()) return kRefused;
  *names = list.bytes;
  while (!list.at_end()) {
    TlsCursor name;
    if (!ok(tls_read_u8_vector(list, &name)) || name.bytes.len == 0) return kRefused;
  }
  return EngineError::Ok;
}

EngineError read_key_share(ByteSlice data, uint8_t key[kKeyShareSize]) {
  TlsCursor c(data);
  TlsCursor list;
  if (!ok(tls_read_u16_vector(c, &list)) || !c.at_end()) return kRefused;
  bool found = false;
  while (!list.at_end()) {
    uint16_t group;
    TlsCursor share;
    if (!ok(tls_read_u16(list, &group)) || !ok(tls_read_u16_vector(list, &share))) return kRefused;
    // Shares for other groups are stepped over, whatever their size.
    if (group != kGroupX25519) continue;
    // A second X25519 share is refused, so the key copied below is the only candidate.
    if (found || share.bytes.len != kKeyShareSize) return kRefused;
    std::memcpy(key, share.bytes.ptr, kKeyShareSize);
    found = true;
  }
  // A missing X25519 share is a refusal, not a request for another ClientHello.
  return found ? EngineError::Ok : kRefused;
}

// Checks the layout of pre_shared_key and returns the size of its binders
// list (u16 length included).
EngineError read_pre_shared_key(ByteSlice data, size_t* binders_size) {
  TlsCursor c(data);
  TlsCursor identities;
  TlsCursor binders;
  if (!ok(tls_read_u16_vector(c, &identities))) return kRefused;
  // Taken after the identities and before the binders' length, so the difference at the end
  // includes those 2 bytes.
  const size_t binders_start = c.pos;
  if (!ok(tls_read_u16_vector(c, &binders)) || !c.at_end()) return kRefused;
  size_t identity_count = 0;
  while (!identities.at_end()) {
    TlsCursor id;
    uint32_t age;
    if (!ok(tls_read_u16_vector(identities, &id)) || id.bytes.len == 0 || !ok(tls_read_u32(identities, &age)))
      return kRefused;
    ++identity_count;
  }
  size_t binder_count = 0;
  while (!binders.at_end()) {
    TlsCursor b;
    if (!ok(tls_read_u8_vector(binders, &b)) || b.bytes.len != kSecretSize) return kRefused;
    ++binder_count;
  }
  // Binders pair with identities by position, so the counts must agree. One identity gives a
  // binders size of 2 + 1 + 32 = 35.
  if (identity_count == 0 || identity_count != binder_count) return kRefused;
  *binders_size = c.pos - binders_start;
  return EngineError::Ok;
}

}  // namespace

EngineError parse_client_hello(ByteSlice whole, ParsedClientHello* out) {
  *out = ParsedClientHello();
  HandshakeMessage m;
  // The input must be exactly one message; bytes after it are refused.
  if (!tls_next_message(whole, &m) || m.whole.len != whole.len ||
      m.type != static_cast<uint8_t>(HandshakeType::ClientHello))
    return kRefused;
  const ByteSlice body = m.body;
  // 35 is 2 bytes of version, 32 of random and 1 of session id length.
  if (body.len < 35) return kRefused;
  TlsCursor c(body);
  uint16_t version;
  ByteSlice random;
  TlsCursor session_id, suites, compression, exts;
  if (!ok(tls_read_u16(c, &version)) || version != kLegacyVersion) return kRefused;
  if (!ok(tls_read_bytes(c, kRandomSize, &random))) return kRefused;
  if (!ok(tls_read_u8_vector(c, &session_id)) || session_id.bytes.len != 0) return kRefused;
  if (!ok(tls_read_u16_vector(c, &suites)) || suites.bytes.len == 0 || suites.bytes.len % 2) return kRefused;
  if (!ok(tls_read_u8_vector(c, &compression)) || compression.bytes.len != 1 || compression.bytes[0] != 0)
    return kRefused;
  if (!ok(tls_read_u16_vector(c, &exts)) || !c.at_end() || exts.bytes.len == 0) return kRefused;

  Offers o;
  size_t binders_size = 0;
  // Each handler checks only its own extension. Rules that link several of them wait until after
  // the walk, so their order doesn't matter there.
  EngineError e = tls_walk_extensions(exts.bytes, [&](const TlsExtension& x) -> EngineError {
    ByteSlice list;
    switch (static_cast<TlsExtensionType>(x.type)) {
      case TlsExtensionType::ServerName:
        return read_server_name(x.data);
      case TlsExtensionType::SupportedGroups:
        if (!ok(read_u16_code_list(x.data, &list))) return kRefused;
        o.groups = true;
        o.x25519_group = even_u16_list_contains(list, kGroupX25519);
        return EngineError::Ok;
      case TlsExtensionType::SignatureAlgorithms:
        if (!ok(read_u16_code_list(x.data, &list))) return kRefused;
        o.sigalgs = true;
        o.ecdsa_p256 = even_u16_list_contains(list, kSigEcdsaSecp256r1Sha256);
        return EngineError::Ok;
      case TlsExtensionType::ApplicationLayerProtocolNegotiation:
        out->has_alpn = true;
        return read_alpn(x.data, &out->alpn_list);
      case TlsExtensionType::PreSharedKey:
        out->pre_shared_key.data = x.data;
        out->pre_shared_key.present = true;
        // Turns the data pointer into an offset in the body, which only works because x.data is a
        // slice of that same body.
        o.psk_end = size_t(x.data.ptr - body.ptr) + x.data.len;
        return EngineError::Ok;
      case TlsExtensionType::EarlyData:
        if (x.data.len != 0) return kRefused;
        out->early_data = true;
        return EngineError::Ok;
      case TlsExtensionType::SupportedVersions: {
        TlsCursor d(x.data);
        TlsCursor v;
        if (!ok(tls_read_u8_vector(d, &v)) || !d.at_end() || v.bytes.len == 0 || v.bytes.len % 2) return kRefused;
        o.versions = true;
        o.tls13 = even_u16_list_contains(v.bytes, kTls13Version);
        return EngineError::Ok;
      }
      case TlsExtensionType::PskKeyExchangeModes: {
        TlsCursor d(x.data);
        TlsCursor v;
        if (!ok(tls_read_u8_vector(d, &v)) || !d.at_end() || v.bytes.len == 0) return kRefused;
        o.modes = true;
        o.dhe_ke = std::memchr(v.bytes.ptr, kPskDheKe, v.bytes.len) != nullptr;
        out->psk_modes_present = true;
        return EngineError::Ok;
      }
      case TlsExtensionType::KeyShare:
        if (!ok(read_key_share(x.data, out->key_share))) return kRefused;
        o.key_share = true;
        return EngineError::Ok;
      case TlsExtensionType::QuicTransportParameters:
        out->transport_params = x.data;
        o.transport_params = true;
        return EngineError::Ok;
    }
    // Unknown extension types land here and are ignored.
    return EngineError::Ok;
  });
  if (!ok(e)) return kRefused;
  // The flags start as false, so an absent extension fails just as one without the needed value
  // does.
  if (!o.tls13 || !o.key_share || !o.sigalgs || !o.groups || !o.transport_params) return kRefused;
  if (out->pre_shared_key.present) {
    if (!ok(read_pre_shared_key(out->pre_shared_key.data, &binders_size))) return kRefused;
    // The extensions fill the body to its end, so data ending at body.len means pre_shared_key
    // came last.
    if (o.psk_end != body.len || !o.modes) return kRefused;
    // Length of the prefix the binder covers, header included, matching what write_client_hello
    // hashes.
    out->pre_shared_key.binder_transcript_length = whole.len - binders_size;
  } else if (out->early_data) {
    return kRefused;
  }
  // Applies without a PSK too: a client that lists its modes must include the one with a key
  // exchange.
  if (o.modes && !o.dhe_ke) return kRefused;
  if (!even_u16_list_contains(suites.bytes, kCipherAes128GcmSha256) || !o.ecdsa_p256 || !o.x25519_group)
    return kRefused;
  return EngineError::Ok;
}

// Matches a whole name byte for byte. An empty list gives false, and so does a broken entry met
// before a match.
bool alpn_list_contains(ByteSlice list, ByteSlice name) {
  TlsCursor c(list);
  while (!c.at_end()) {
    TlsCursor n;
    if (!ok(tls_read_u8_vector(c, &n))) return false;
    if (n.bytes.equals(name)) return true;
  }
  return false;
}

}  // namespace vask::tls
