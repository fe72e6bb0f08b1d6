// The H3Connection constructor's inputs turned into engine records: the
// transport_params and credentials dictionaries, the resumption options,
// the 32-byte random values (os.urandom by default), and the server
// configuration a server keeps until its first Initial datagram, built by
// the TLS engine from the converted values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/slice.h"
#include "tls/handshake_config.h"
#include "tls/server_config.h"

namespace vask::binding {

// The credentials dictionary after its structural checks. The members are
// strong references (null when the key is absent), so reading one (a
// certificate sequence runs Python code) cannot free another.
// Invariant: when `given`, exactly one of certificate/certificates and one
// of private_key/private_key_scalar are set.
struct CredentialFields {
  PyObject* certificate = nullptr;
  PyObject* certificates = nullptr;
  PyObject* private_key = nullptr;
  PyObject* private_key_scalar = nullptr;
  bool given = false;

  CredentialFields() = default;
  CredentialFields(const CredentialFields&) = delete;
  CredentialFields& operator=(const CredentialFields&) = delete;
  ~CredentialFields() { clear(); }
  void clear() {
    Py_CLEAR(certificate);
    Py_CLEAR(certificates);
    Py_CLEAR(private_key);
    Py_CLEAR(private_key_scalar);
    given = false;
  }
};

// Encodes the transport_params argument (null: absent) into `out`: the
// role's default block when absent, else the dictionary's values over the
// role's starting values. False with TypeError (not a dict), ValueError (the
// key and value texts) or MemoryError set.
bool read_transport_params(PyObject* obj, bool is_client, vask::ByteBuffer& out);

// Checks the shape of the credentials argument (null: absent). False with
// TypeError (not a dict, no private key) or ValueError set.
bool read_credential_fields(PyObject* obj, CredentialFields* out);

// 32 bytes into `out`: the object's bytes when given (exactly 32, else
// ValueError `message`; a non-bytes object raises the conversion's
// TypeError), else os.urandom(32). False with the exception set.
bool read_32_byte_option(PyObject* obj, const char* message, uint8_t out[32]);

// n bytes of os.urandom(n), imported through the import system each time.
// RuntimeError "os.urandom returned an unexpected number of bytes" for a
// result that is not exactly n bytes; Python errors propagate.
bool urandom_bytes(size_t n, uint8_t* out);

// Reads the resumption options; `identity` and `psk` may be null (absent),
// `age` null (absent), `early` null (false). On success out->present says
// whether a ticket is to be used; out->identity borrows `identity`'s bytes.
// False with ValueError (the pairing and size texts) or a conversion error.
bool read_resumption_options(PyObject* identity, PyObject* psk, PyObject* age, PyObject* early,
                             vask::tls::ResumptionOptions* out);

// The ALPN protocol name: "h3" when `alpn` is null (absent), else the
// object's bytes, borrowed. An ALPN name is 1..255 bytes on the wire
// (RFC 7301 3.1): ValueError "alpn must be 1..255 bytes" otherwise; a
// non-bytes object raises the conversion's TypeError.
bool read_alpn(PyObject* alpn, vask::ByteSlice* out);

// Builds a new server configuration (tls/server_config.h); the caller owns
// the result and frees it with vask::tls::destroy_server_config. Null with
// the exception set: the ValueError texts of the key, chain and leaf checks,
// RuntimeError when no signing key can be generated, MemoryError, or a
// conversion error. `transport_params` is copied.
vask::tls::ServerConfig* configure_server(const CredentialFields& credentials, vask::ByteSlice transport_params,
                                          PyObject* random, PyObject* ephemeral_seed, PyObject* alpn,
                                          PyObject* resumption_identity, PyObject* resumption_psk);

}  // namespace vask::binding
