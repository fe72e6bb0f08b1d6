/*
 * Creates HTTP/3 connection objects and feeds them datagrams. The constructor validates arguments,
 * builds an H3State in a local, and moves it into the Python object only when complete. A client
 * is started during construction, while a server just stores its TLS configuration and gets its
 * connection from the first datagram. Methods reach the state through h3_state_or_raise, and
 * teardown_h3 releases it, also when construction fails halfway.
 */
#include "binding/h3_connection.h"

#include <cstring>
#include <new>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/globals.h"
#include "binding/h3_config.h"
#include "binding/h3_glue.h"
#include "http3/h3_over_quic.h"

namespace vask::binding {

using vask::ByteSlice;
using vask::EngineError;

// The tag is tested before the h3 member is handed out, because that member is constructed only
// for this protocol. The result points into the connection object and is not owned by the caller.
H3State* h3_state_or_raise(PyObject* self, const char* other_protocol_text) {
  EngineState* st = engine_or_raise(self);
  if (st == nullptr) return nullptr;
  if (st->tag != ProtocolTag::H3) {
    PyErr_SetString(PyExc_RuntimeError, other_protocol_text);
    return nullptr;
  }
  return &st->h3;
}

// For operations that need a running connection: a server has none until its first datagram is
// accepted. The receive path does not call this, since it is what creates the connection.
bool h3_require_connection(const H3State& s) {
  if (s.conn != nullptr) return true;
  PyErr_SetString(g.local_protocol_error, kNoDatagramText);
  return false;
}

// Also runs with a null `conn`, as after a failed constructor, so destroy has to accept null. The
// configuration is freed only when the flag says it is owned, and the final reset leaves nothing
// for a second call to free.
void teardown_h3(H3State& s) {
  vask::http3::H3OverQuic::destroy(s.conn);
  s.conn = nullptr;
  if (s.owns_server_config) vask::tls::destroy_server_config(s.server_config);
  s = H3State{};
}

namespace {

constexpr long kServer = 1;
constexpr long kClient = 2;
constexpr long kHttp3 = 3;

// The keyword-only constructor arguments; None is stored as null (absent).
struct H3Arguments {
  // These are borrowed references that live as long as the constructor's arguments, so the struct
  // releases nothing.
  PyObject* credentials = nullptr;
  PyObject* transport_params = nullptr;
  PyObject* random = nullptr;
  PyObject* ephemeral_seed = nullptr;
  PyObject* alpn = nullptr;
  PyObject* connection_id = nullptr;
  PyObject* server_name = nullptr;
  PyObject* server_certificate = nullptr;
  PyObject* resumption = nullptr;
  PyObject* obfuscated_ticket_age = nullptr;
  PyObject* early_data = nullptr;
  PyObject* remembered_transport_params = nullptr;
  PyObject* validation_token = nullptr;
};

void none_is_absent(PyObject** p) {
  if (*p == Py_None) *p = nullptr;
}

// The identity and psk attributes of a resumption object (new references,
// null when absent or None). False with the attribute error set.
struct ResumptionAttrs {
  // Attribute lookups return new references, so unlike H3Arguments this struct owns what it holds.
  // Slices of the identity are taken from here, so it must outlive the configure call.
  PyObject* identity = nullptr;
  PyObject* psk = nullptr;
  ~ResumptionAttrs() {
    Py_XDECREF(identity);
    Py_XDECREF(psk);
  }
  bool read(PyObject* resumption) {
    if (resumption == nullptr) return true;
    // A missing attribute is an error, but one that is None counts as absent. An object with an
    // identity and a psk of None is thus read successfully and refused later by the pairing check.
    identity = PyObject_GetAttrString(resumption, "identity");
    if (identity == nullptr) return false;
    psk = PyObject_GetAttrString(resumption, "psk");
    if (psk == nullptr) return false;
    if (identity == Py_None) Py_CLEAR(identity);
    if (psk == Py_None) Py_CLEAR(psk);
    return true;
  }
};

bool refuse_on_server(PyObject* arg, const char* text) {
  if (arg == nullptr) return true;
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

bool server_refuses_client_options(const H3Arguments& a) {
  if (!refuse_on_server(a.server_certificate, "server_certificate is only valid for HTTP/3 clients") ||
      !refuse_on_server(a.obfuscated_ticket_age, "obfuscated_ticket_age is only valid for HTTP/3 clients"))
    return false;
  // early_data is judged by its truth value, so a server accepts an explicit False; the other
  // options here are refused whenever they are not None, even for a value such as 0.
  // PyObject_IsTrue can run Python code and fail, hence the negative case.
  if (a.early_data != nullptr) {
    int truthy = PyObject_IsTrue(a.early_data);
    if (truthy < 0) return false;
    if (truthy) return refuse_on_server(a.early_data, "early_data is only valid for HTTP/3 clients");
  }
  return refuse_on_server(a.remembered_transport_params,
                          "remembered_transport_params is only valid for HTTP/3 clients") &&
         refuse_on_server(a.validation_token, "validation_token is only valid for HTTP/3 clients");
}

bool configure_server_state(H3State& s, const H3Arguments& a, const CredentialFields& creds,
                            const vask::ByteBuffer& params, const ResumptionAttrs& resumption) {
  if (!server_refuses_client_options(a)) return false;
  vask::tls::ServerConfig* cfg = configure_server(creds, params.slice(), a.random, a.ephemeral_seed, a.alpn,
                                                  resumption.identity, resumption.psk);
  if (cfg == nullptr) return false;
  // No connection is made yet. Setting pointer and flag together hands the configuration to the
  // state, so teardown_h3 frees it from now on.
  s.server_config = cfg;
  s.owns_server_config = true;
  return true;
}

// An optional bytes argument that must not be empty when given.
bool optional_nonempty_bytes(PyObject* obj, const char* empty_text, vask::tls::OptionalBytes* out) {
  // Absence leaves `present` false and succeeds; an empty value is an error instead of another way
  // of saying absent.
  if (obj == nullptr) return true;
  if (!borrow_bytes(obj, &out->bytes)) return false;
  if (out->bytes.len == 0) {
    PyErr_SetString(PyExc_ValueError, empty_text);
    return false;
  }
  out->present = true;
  return true;
}

// Gathers the client's handshake options and starts the connection at once. Several fields borrow
// from the arguments, `params` and `resumption`, all of which belong to the caller's frame and
// outlast the call.
bool configure_client_state(H3State& s, const H3Arguments& a, const vask::ByteBuffer& params,
                            const ResumptionAttrs& resumption) {
  vask::tls::ClientHandshakeConfig config;
  config.local_transport_params = params.slice();
  uint8_t default_cid[8];
  // The default connection id is drawn even when the caller supplies one, so the os.urandom calls
  // come in a fixed order: random if absent, seed if absent, then 8 bytes.
  if (!read_32_byte_option(a.random, "random must be exactly 32 bytes", config.random) ||
      !read_32_byte_option(a.ephemeral_seed, "ephemeral_seed must be exactly 32 bytes", config.ephemeral_seed) ||
      !urandom_bytes(sizeof(default_cid), default_cid))
    return false;
  ByteSlice cid(default_cid, sizeof(default_cid));
  if (a.connection_id != nullptr) {
    if (!borrow_bytes(a.connection_id, &cid)) return false;
    // 20 bytes is the longest connection id QUIC version 1 allows; an empty one is refused here.
    if (cid.len < 1 || cid.len > 20) {
      PyErr_SetString(PyExc_ValueError, "connection_id must be 1..20 bytes");
      return false;
    }
  }
  config.alpn.present = true;
  if (!read_alpn(a.alpn, &config.alpn.bytes)) return false;
  if (a.server_name != nullptr) {
    if (!borrow_bytes(a.server_name, &config.server_name.bytes)) return false;
    config.server_name.present = true;
  }
  if (!optional_nonempty_bytes(a.server_certificate, "server_certificate must not be empty",
                               &config.server_certificate) ||
      !optional_nonempty_bytes(a.validation_token, "validation_token must not be empty", &config.validation_token))
    return false;
  if (!read_resumption_options(resumption.identity, resumption.psk, a.obfuscated_ticket_age, a.early_data,
                               &config.resumption))
    return false;
  // Must stay last and in this function, because `cid` may point at the local default_cid array.
  return start_h3_client(s, cid, config, a.remembered_transport_params);
}

}  // namespace

PyObject* h3_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"role",
                                   "protocol",
                                   "credentials",
                                   "transport_params",
                                   "random",
                                   "ephemeral_seed",
                                   "alpn",
                                   "connection_id",
                                   "server_name",
                                   "server_certificate",
                                   "resumption",
                                   "obfuscated_ticket_age",
                                   "early_data",
                                   "remembered_transport_params",
                                   "validation_token",
                                   nullptr};
  long role = 0;
  long protocol = kHttp3;
  H3Arguments a;
  // Role is required, protocol may be positional, and everything after the $ is keyword-only. The
  // keyword list, the format letters and the pointers must agree in order and number, or values
  // land in the wrong variables.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|l$OOOOOOOOOOOOO", const_cast<char**>(keywords), &role,
                                   &protocol, &a.credentials, &a.transport_params, &a.random, &a.ephemeral_seed,
                                   &a.alpn, &a.connection_id, &a.server_name, &a.server_certificate,
                                   &a.resumption, &a.obfuscated_ticket_age, &a.early_data,
                                   &a.remembered_transport_params, &a.validation_token))
    return nullptr;
  for (PyObject** p : {&a.credentials, &a.transport_params, &a.random, &a.ephemeral_seed, &a.alpn,
                       &a.connection_id, &a.server_name, &a.server_certificate, &a.resumption,
                       &a.obfuscated_ticket_age, &a.early_data, &a.remembered_transport_params,
                       &a.validation_token})
    none_is_absent(p);
  if (protocol != kHttp3) {
    PyErr_SetString(PyExc_ValueError,
                    "protocol does not match this Connection subclass; construct vask.Connection to choose by "
                    "protocol");
    return nullptr;
  }
  if (role != kServer && role != kClient) {
    PyErr_SetString(PyExc_ValueError, "role must be vask.SERVER or vask.CLIENT");
    return nullptr;
  }
  const bool is_client = role == kClient;

  // These owners live in the constructor's scope because the configure functions only borrow from
  // them. Reading them before the allocation means a bad argument needs no object cleanup.
  vask::ByteBuffer params;
  CredentialFields creds;
  ResumptionAttrs resumption;
  if (!read_transport_params(a.transport_params, is_client, params) || !read_credential_fields(a.credentials, &creds) ||
      !resumption.read(a.resumption))
    return nullptr;

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  ConnectionObject* c = as_connection(self);
  c->engine = nullptr;
  // The state is assembled outside the object, so a failed build never leaves the object with a
  // half-made engine.
  H3State s;
  bool built = is_client ? configure_client_state(s, a, params, resumption)
                         : configure_server_state(s, a, creds, params, resumption);
  if (!built) {
    teardown_h3(s);
    Py_DECREF(self);  // teardown sees no engine state
    return nullptr;
  }
  c->state.tag = ProtocolTag::H3;
  // Copies the record, pointers and ownership flag included, and the local is then dropped without
  // teardown. H3State must therefore not free anything in a destructor, or the object would be
  // left with dangling pointers.
  new (&c->state.h3) H3State(s);
  // Set last: a non-null engine is what marks the object as having usable state.
  c->engine = &c->state;
  return self;
}

// ---- receive_datagram -------------------------------------------------------

namespace {

bool receive_datagram_core(H3State& s, ByteSlice datagram, uint64_t now, const ByteSlice* peer_address) {
  // A server's first datagram passes through both calls: accepting it creates the connection, and
  // the same bytes are then received on it. If accepting fails, nothing is received.
  if (s.conn == nullptr && !accept_first_datagram(s, datagram, now)) return false;
  return receive_on_connection(s, datagram, now, peer_address);
}

}  // namespace

PyObject* h3_receive_datagram(PyObject* self, PyObject* args) {
  H3State* s = h3_state_or_raise(self, "receive_datagram is only valid for an HTTP/3 connection");
  if (s == nullptr) return nullptr;
  PyObject* datagram_obj = nullptr;
  unsigned long long now = 0;
  PyObject* address_obj = Py_None;
  if (!PyArg_ParseTuple(args, "O|KO", &datagram_obj, &now, &address_obj)) return nullptr;
  // From here on the input is held, so later failures are carried in `ok` instead of returning,
  // and the release below runs on each path.
  InputBytes in = acquire_input_bytes(datagram_obj);
  if (!in.ok) return nullptr;
  ByteSlice address;
  bool ok = address_obj == Py_None || borrow_bytes(address_obj, &address);
  // A null pointer says that no address was given; an empty bytes object still passes a pointer,
  // to an empty slice.
  if (ok) ok = receive_datagram_core(*s, ByteSlice(in.ptr, in.len), now, address_obj == Py_None ? nullptr : &address);
  release_input_bytes(in);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace vask::binding
