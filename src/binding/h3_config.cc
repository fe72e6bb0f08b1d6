/*
 * Checks the Python options of an HTTP/3 connection and converts them into engine records, each
 * reader setting an exception before it reports failure. configure_server chains the readers for a
 * server and hands their results to the TLS engine in one input record; the readers with external
 * linkage can also be called singly. Many results are slices that borrow from Python objects or
 * local storage, so the owners must outlive the engine call that uses them.
 */
#include "binding/h3_config.h"

#include <cstdlib>
#include <cstring>

#include "binding/args.h"
#include "crypto/secure_wipe.h"
#include "http3/h3_transport_defaults.h"
#include "quic/transport_parameters.h"
#include "tls/tls_wire.h"

namespace vask::binding {

namespace {

using vask::ByteSlice;
using vask::EngineError;

// Upper bound on drawing random seeds: derive_signing_key may refuse one, and a fixed limit turns
// endless refusal into a RuntimeError instead of a hang.
constexpr size_t kSigningKeyAttempts = 16;

// The constant false result lets bool readers raise and return in one statement; functions that
// return a pointer must add their own nullptr return.
bool value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

// ---- transport parameters ------------------------------------------------

// Reads one integer key into `p` (left unchanged when absent); counts a
// present key.
bool read_transport_param_int(PyObject* dict, const char* key, vask::quic::OptionalParam& p, Py_ssize_t* seen) {
  // The lookup gives a borrowed reference, or null for a missing key, in which case the role's
  // starting value stays in force.
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr) return true;
  ++*seen;
  // The exact type check shuts out bool, an int subclass, so True is not read as 1. Negative ints
  // get past it and are refused by the conversion below with the other text.
  if (!PyLong_CheckExact(v)) return value_error("transport parameter integer values must be non-negative integers");
  unsigned long long n = PyLong_AsUnsignedLongLong(v);
  // 2^64 - 1 has the same bits as the failure marker, so only a pending exception means failure.
  // That value is therefore accepted here and left to the range check of the encoder.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return value_error("transport parameter integer values must fit in an unsigned 64-bit integer");
  }
  p.value = n;
  p.present = true;
  return true;
}

// ---- signing key and certificates ---------------------------------------

bool exact_32_bytes(PyObject* obj, const char* message, uint8_t out[32]) {
  ByteSlice s;
  if (!borrow_bytes(obj, &s)) return false;
  if (s.len != 32) return value_error(message);
  std::memcpy(out, s.ptr, 32);
  return true;
}

// Chooses the key source in the order seed, scalar, generated. Generation is reached only when
// neither field is set, which for fields accepted by read_credential_fields means no credentials
// were given.
bool read_signing_key(const CredentialFields& c, vask::crypto::EcdsaP256KeyPair* key) {
  using vask::tls::SigningKeyForm;
  uint8_t secret[32];
  // Declared after the array so that it runs while the array still exists, and it covers every
  // return below, including the failed ones.
  vask::crypto::WipeOnExit wipe(secret, sizeof secret);
  if (c.private_key != nullptr) {
    if (!exact_32_bytes(c.private_key, "private_key must be 32 bytes (the signing key seed)", secret)) return false;
    if (!vask::tls::derive_signing_key(SigningKeyForm::Seed, secret, key))
      return value_error("private_key is not a valid signing key seed");
    return true;
  }
  if (c.private_key_scalar != nullptr) {
    if (!exact_32_bytes(c.private_key_scalar, "private_key_scalar must be exactly 32 bytes", secret)) return false;
    if (!vask::tls::derive_signing_key(SigningKeyForm::Scalar, secret, key))
      return value_error("private_key_scalar is not a valid P-256 scalar");
    return true;
  }
  // Each round draws fresh bytes, since the same seed would be refused again. A failing os.urandom
  // ends the loop at once with its own exception.
  for (size_t i = 0; i < kSigningKeyAttempts; ++i) {
    if (!urandom_bytes(32, secret)) return false;
    if (vask::tls::derive_signing_key(SigningKeyForm::Seed, secret, key)) return true;
  }
  PyErr_SetString(PyExc_RuntimeError, "could not generate a valid HTTP/3 server signing key");
  return false;
}

// The certificates argument as slices borrowing the objects it holds a
// reference to; empty when no certificate is given.
struct BorrowedChain {
  PyObject** refs = nullptr;
  ByteSlice* entries = nullptr;
  // The number of references taken so far, not the reserved capacity; the destructor releases
  // exactly this many.
  size_t count = 0;

  // Copies are forbidden because two destructors would drop the same references and free the same
  // arrays.
  BorrowedChain() = default;
  BorrowedChain(const BorrowedChain&) = delete;
  BorrowedChain& operator=(const BorrowedChain&) = delete;
  ~BorrowedChain() {
    for (size_t i = 0; i < count; ++i) Py_XDECREF(refs[i]);
    std::free(refs);
    std::free(entries);
  }
  // Call once, before the first add: the capacity is not recorded and add does not check it. If
  // just one of the two allocations fails, the destructor frees the other.
  bool reserve(size_t n) {
    refs = static_cast<PyObject**>(std::calloc(n, sizeof(PyObject*)));
    entries = static_cast<ByteSlice*>(std::calloc(n, sizeof(ByteSlice)));
    if (refs == nullptr || entries == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    return true;
  }
  // Takes the reference `obj`, which must be non-empty bytes.
  bool add(PyObject* obj) {
    // The reference is stored and counted before the object is checked, so a refused object is
    // still released by the destructor.
    refs[count] = obj;
    ByteSlice* entry = &entries[count++];
    if (!PyBytes_Check(obj) || PyBytes_GET_SIZE(obj) == 0)
      return value_error("every certificate must be non-empty bytes");
    *entry = ByteSlice(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)),
                       static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
};

// A single certificate becomes a chain of one; the && takes its new reference only after reserve
// has succeeded, so none leaks. With neither field set the chain stays empty and the call
// succeeds.
bool read_certificate_chain(const CredentialFields& c, BorrowedChain& chain) {
  if (c.certificate != nullptr) return chain.reserve(1) && chain.add(Py_NewRef(c.certificate));
  if (c.certificates == nullptr) return true;
  if (!PySequence_Check(c.certificates)) {
    PyErr_SetString(PyExc_TypeError, "certificates must be a sequence");
    return false;
  }
  // The length is read once and bounds both the arrays and the loop. These calls can run Python
  // code, so the sequence may change meanwhile: growth is ignored, and shrinking makes
  // PySequence_GetItem fail. A plain bytes object counts as a sequence, but its items are ints and
  // add refuses them.
  Py_ssize_t n = PySequence_Size(c.certificates);
  if (n < 0) return false;
  if (n == 0) return value_error("the certificate chain must not be empty");
  if (!chain.reserve(static_cast<size_t>(n))) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(c.certificates, i);
    if (item == nullptr || !chain.add(item)) return false;
  }
  return true;
}

bool copy_into(vask::ByteBuffer& dst, ByteSlice src) {
  if (src.len != 0 && !vask::ok(dst.append(src))) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

}  // namespace

bool urandom_bytes(size_t n, uint8_t* out) {
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return false;
  PyObject* result = PyObject_CallMethod(os, "urandom", "n", static_cast<Py_ssize_t>(n));
  Py_DECREF(os);
  if (result == nullptr) return false;
  // os.urandom is looked up at run time and may have been replaced from Python, so type and length
  // are checked before the copy into a buffer of n bytes.
  bool good = PyBytes_Check(result) && static_cast<size_t>(PyBytes_GET_SIZE(result)) == n;
  if (good) std::memcpy(out, PyBytes_AS_STRING(result), n);
  Py_DECREF(result);
  if (!good) PyErr_SetString(PyExc_RuntimeError, "os.urandom returned an unexpected number of bytes");
  return good;
}

bool read_alpn(PyObject* alpn, ByteSlice* out) {
  // The default slice refers to the constant itself, and the subtraction leaves out its
  // terminating zero. A given name instead borrows from the caller's object, which must stay alive
  // while the slice is used.
  if (alpn == nullptr) {
    *out = ByteSlice(vask::http3::kH3Alpn, sizeof(vask::http3::kH3Alpn) - 1);
    return true;
  }
  if (!borrow_bytes(alpn, out)) return false;
  if (out->len < 1 || out->len > vask::tls::kMaxAlpnLength) return value_error("alpn must be 1..255 bytes");
  return true;
}

bool read_32_byte_option(PyObject* obj, const char* message, uint8_t out[32]) {
  if (obj == nullptr) return urandom_bytes(32, out);
  return exact_32_bytes(obj, message, out);
}

// Overlays the dictionary on the role's starting values and then encodes the whole set, so
// {"max_ack_delay": 20} changes that one parameter. Only a missing key counts as absent; a None
// value fails its type check.
bool read_transport_params(PyObject* obj, bool is_client, vask::ByteBuffer& out) {
  if (obj == nullptr) return copy_into(out, vask::http3::default_transport_params(is_client));
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "transport_params must be a QuicTransportParameters dictionary");
    return false;
  }
  vask::quic::TransportParamsInput in = vask::http3::starting_transport_params(is_client);

  Py_ssize_t seen = 0;
  // Ties each key to its field in `in`. A further integer parameter needs only a row here, which
  // also makes it count as a known key.
  struct IntKey {
    const char* name;
    vask::quic::OptionalParam* param;
  };
  const IntKey keys[] = {
      {"max_idle_timeout", &in.max_idle_timeout},
      {"max_udp_payload_size", &in.max_udp_payload_size},
      {"initial_max_data", &in.initial_max_data},
      {"initial_max_stream_data_bidi_local", &in.initial_max_stream_data_bidi_local},
      {"initial_max_stream_data_bidi_remote", &in.initial_max_stream_data_bidi_remote},
      {"initial_max_stream_data_uni", &in.initial_max_stream_data_uni},
      {"initial_max_streams_bidi", &in.initial_max_streams_bidi},
      {"initial_max_streams_uni", &in.initial_max_streams_uni},
      {"ack_delay_exponent", &in.ack_delay_exponent},
      {"max_ack_delay", &in.max_ack_delay},
      {"active_connection_id_limit", &in.active_connection_id_limit},
  };
  for (const IntKey& k : keys)
    if (!read_transport_param_int(obj, k.name, *k.param, &seen)) return false;

  if (PyObject* token = PyDict_GetItemString(obj, "stateless_reset_token")) {
    ++seen;
    if (is_client) return value_error("stateless_reset_token is only valid for HTTP/3 servers");
    if (!PyBytes_Check(token) || PyBytes_GET_SIZE(token) != 16)
      return value_error("stateless_reset_token must be exactly 16 bytes");
    std::memcpy(in.stateless_reset_token, PyBytes_AS_STRING(token), 16);
    in.stateless_reset_token_present = true;
  }
  if (PyObject* flag = PyDict_GetItemString(obj, "disable_active_migration")) {
    ++seen;
    // Compares identity with the two bool objects, so 1 and 0 are refused instead of being taken
    // as flags.
    if (flag != Py_True && flag != Py_False) return value_error("disable_active_migration must be a bool");
    in.disable_active_migration = flag == Py_True;
  }
  // Each known key present was counted once, so a larger dictionary must hold something else: two
  // known keys and one misspelled key give 2 against 3. A new key that is not counted in `seen`
  // would be refused here.
  if (seen != PyDict_GET_SIZE(obj)) return value_error("transport_params contains an unknown field");

  EngineError err = vask::quic::write_transport_params(out, in);
  if (err == EngineError::OutOfMemory) {
    PyErr_NoMemory();
    return false;
  }
  // Value limits are left to the encoder. An integer such as 2^63 fits the 64-bit reader above but
  // not a QUIC variable-length integer, whose maximum is 2^62 - 1.
  if (!vask::ok(err)) return value_error("transport_params contains a value outside the QUIC range");
  return true;
}

bool read_credential_fields(PyObject* obj, CredentialFields* out) {
  // Drops whatever an earlier use left behind. `given` is set again only at the very end, so after
  // a failure the record may hold references but is not marked as given.
  out->clear();
  if (obj == nullptr) return true;
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "credentials must be a TlsCredentials dictionary");
    return false;
  }
  out->certificate = Py_XNewRef(PyDict_GetItemString(obj, "certificate"));
  out->certificates = Py_XNewRef(PyDict_GetItemString(obj, "certificates"));
  out->private_key = Py_XNewRef(PyDict_GetItemString(obj, "private_key"));
  out->private_key_scalar = Py_XNewRef(PyDict_GetItemString(obj, "private_key_scalar"));
  if (out->private_key != nullptr && out->private_key_scalar != nullptr)
    return value_error("pass either private_key or private_key_scalar, not both");
  if (out->private_key == nullptr && out->private_key_scalar == nullptr) {
    PyErr_SetString(PyExc_TypeError, "credentials must include private_key or private_key_scalar");
    return false;
  }
  if (out->certificate != nullptr && out->certificates != nullptr)
    return value_error("pass either certificate or certificates, not both");
  if (out->certificate == nullptr && out->certificates == nullptr)
    return value_error("credentials must include certificate or certificates");
  // The checks above leave exactly one key of each pair, two in total, so a third entry must be
  // unknown.
  if (PyDict_GET_SIZE(obj) > 2) return value_error("credentials contains an unknown field");
  out->given = true;
  return true;
}

bool read_resumption_options(PyObject* identity, PyObject* psk, PyObject* age, PyObject* early,
                             vask::tls::ResumptionOptions* out) {
  *out = vask::tls::ResumptionOptions{};
  int early_flag = 0;
  if (early != nullptr) {
    early_flag = PyObject_IsTrue(early);
    if (early_flag < 0) return false;
  }
  if (identity == nullptr && psk == nullptr) {
    // The age is judged by presence and early_data by truth: without a ticket, an age of 0 is
    // refused but early_data=False is accepted.
    if (age != nullptr) return value_error("obfuscated_ticket_age requires resumption_identity and resumption_psk");
    if (early_flag) return value_error("early_data requires resumption_identity and resumption_psk");
    return true;
  }
  if (identity == nullptr || psk == nullptr)
    return value_error("resumption_identity and resumption_psk must be provided together");
  ByteSlice id, key;
  if (!borrow_bytes(identity, &id) || !borrow_bytes(psk, &key)) return false;
  // 65535 is the largest length that the two-byte length field of a TLS identity can express.
  if (id.len < 1 || id.len > 65535) return value_error("resumption_identity must be 1..65535 bytes");
  if (key.len != vask::tls::kSecretSize) return value_error("resumption_psk must be exactly 32 bytes");
  uint32_t age_value = 0;
  if (age != nullptr) {
    // Negative ints and non-ints keep the conversion's own error; only a
    // large non-negative int gets ours.
    int overflow = 0;
    // A non-int gets -1 without an exception here, so the unsigned conversion below raises the
    // TypeError; -5 likewise passes this step and raises there. 2^64 sets `overflow` to 1 and gets
    // the uint32 text, while 2^32 fits both conversions and is stopped by the last comparison.
    long long signed_value = PyLong_Check(age) ? PyLong_AsLongLongAndOverflow(age, &overflow) : -1;
    if (signed_value == -1 && PyErr_Occurred()) return false;
    if (overflow > 0) return value_error("obfuscated_ticket_age must fit in uint32");
    unsigned long long v = PyLong_AsUnsignedLongLong(age);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (v > 0xffffffffULL) return value_error("obfuscated_ticket_age must fit in uint32");
    age_value = static_cast<uint32_t>(v);
  }
  // The record is filled only after every check has passed, so a failure leaves it at its
  // defaults. The identity stays borrowed, whereas the key is copied; its length was matched to
  // kSecretSize above.
  out->identity = id;
  out->obfuscated_ticket_age = age_value;
  std::memcpy(out->psk, key.ptr, key.len);
  out->early_data = early_flag != 0;
  out->present = true;
  return true;
}

vask::tls::ServerConfig* configure_server(const CredentialFields& credentials, ByteSlice transport_params,
                                          PyObject* random, PyObject* ephemeral_seed, PyObject* alpn,
                                          PyObject* resumption_identity, PyObject* resumption_psk) {
  uint8_t random_bytes[vask::tls::kRandomSize];
  uint8_t seed[vask::tls::kKeyShareSize];
  vask::crypto::WipeOnExit wipe_seed(seed, sizeof seed);
  vask::crypto::EcdsaP256KeyPair key{};
  vask::tls::ResumptionOptions resumption;
  BorrowedChain chain;
  ByteSlice name;
  // The chain stops at the first failure, so that reader's exception is the one reported. The two
  // null arguments are the ticket age and early data, which a server does not take.
  if (!read_32_byte_option(random, "random must be exactly 32 bytes", random_bytes) ||
      !read_32_byte_option(ephemeral_seed, "ephemeral_seed must be exactly 32 bytes", seed) ||
      !read_signing_key(credentials, &key) ||
      !read_resumption_options(resumption_identity, resumption_psk, nullptr, nullptr, &resumption) ||
      !read_certificate_chain(credentials, chain) || !read_alpn(alpn, &name))
    return nullptr;
  // The record only points at locals and borrowed bytes that end with this function, so it serves
  // this one call and must not be kept.
  vask::tls::ServerConfigInput in;
  in.signing_key = &key;
  in.certificates = chain.entries;
  in.certificate_count = chain.count;
  in.transport_params = transport_params;
  in.alpn = name;
  in.resumption = &resumption;
  in.random = random_bytes;
  in.ephemeral_seed = seed;
  vask::tls::ServerConfig* cfg = nullptr;
  switch (vask::tls::create_server_config(in, &cfg)) {
    case vask::tls::ServerConfigError::Ok: return cfg;
    case vask::tls::ServerConfigError::OutOfMemory: PyErr_NoMemory(); return nullptr;
    case vask::tls::ServerConfigError::LeafWithoutP256Key:
      value_error("the leaf certificate must contain a P-256 public key");
      return nullptr;
    case vask::tls::ServerConfigError::LeafKeyMismatch:
      value_error("the leaf certificate public key does not match the signing key");
      return nullptr;
  }
  return nullptr;
}

}  // namespace vask::binding
