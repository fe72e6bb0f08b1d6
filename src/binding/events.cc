/*
 * Defines the Python event types and builds their instances from engine payloads. An event is a
 * Python object whose members sit in one array behind the object header, so templates
 * parameterised by member count and a static shape supply garbage collection, repr and equality
 * for the whole family. build_event picks a builder from the event kind and protocol tag; the
 * builder allocates a zeroed object, fills its slots and releases it if a needed one stayed null.
 * Request differs in that path and query may be left null and cut from the target on first read.
 * The types must exist before a builder runs.
 */
#include "binding/events.h"

#include <cstddef>
#include <cstdio>

#include "binding/bytes_cache.h"
#include "binding/globals.h"
#include "binding/header_block.h"

namespace vask::binding {

namespace {

// Each event keeps its object members as one array right after the object
// header, so traverse, clear and dealloc are shared per member count. A
// member is nullptr only on a half-built or cleared event.
template <size_t N>
struct ObjectMembers {
  PyObject_HEAD
  PyObject* obj[N];
};

// Path and query are made on first read when they lie inside the target
// (their slots null until then): most callers read the target or neither.
struct RequestObject {
  PyObject_HEAD
  PyObject* obj[7];  // method, target, path, query, protocol, http_version, headers
  uint64_t stream_id;
  // For the target "/a?b=1" these hold 0 and 2 for the path "/a", and 3 and 3 for the query "b=1".
  // They stay zero when the builder filled the path and query slots itself.
  uint32_t path_start, path_len, query_start, query_len;  // within target, for a first read
  bool expect_continue;
  bool end_stream;
};
// The values are indexes into RequestObject::obj, so their order must match the slot order there.
// The repr, comparison and member tables all go through them.
enum RequestMember : uint8_t { kMethod, kTarget, kPath, kQuery, kProtocol, kRequestVersion, kRequestHeaders };

struct ResponseObject {
  PyObject_HEAD
  PyObject* obj[4];  // status_code, reason, http_version, headers
  uint64_t stream_id;
};
enum ResponseMember : uint8_t { kStatus, kReason, kResponseVersion, kResponseHeaders };

// Data, EndOfMessage and Settings (Settings does not expose the stream ID).
struct OneObject {
  PyObject_HEAD
  PyObject* obj[1];
  uint64_t stream_id;
};

// RstStream, Ping and WindowUpdate.
using TwoObjects = ObjectMembers<2>;

// GoAway: last_stream_id, error_code, debug.
using ThreeObjects = ObjectMembers<3>;

// Every shape starts its member array right after the object header.
constexpr size_t kMembersOffset = sizeof(PyObject);
// members_of adds this fixed offset without knowing the concrete struct. A field placed before obj
// would make the shared slots treat other data as object pointers, so such a change must fail to
// compile.
static_assert(offsetof(RequestObject, obj) == kMembersOffset);
static_assert(offsetof(ResponseObject, obj) == kMembersOffset);
static_assert(offsetof(OneObject, obj) == kMembersOffset);
static_assert(offsetof(TwoObjects, obj) == kMembersOffset);
static_assert(offsetof(ThreeObjects, obj) == kMembersOffset);

inline PyObject** members_of(PyObject* self) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + kMembersOffset);
}

// --- shared slots -------------------------------------------------------------

template <size_t N>
int event_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of heap types own a reference to their type, so the collector has to be told about
  // it as well as about the members. Py_VISIT skips null, which covers unread path and query slots
  // and half-built events.
  Py_VISIT(Py_TYPE(self));
  PyObject** m = members_of(self);
  for (size_t i = 0; i < N; ++i) Py_VISIT(m[i]);
  return 0;
}

template <size_t N>
int event_clear(PyObject* self) {
  PyObject** m = members_of(self);
  // Py_CLEAR sets the slot to null before dropping the reference, so code run by that release sees
  // an empty member and not a dying one.
  for (size_t i = 0; i < N; ++i) Py_CLEAR(m[i]);
  return 0;
}

template <size_t N>
void event_dealloc(PyObject* self) {
  // Untracking comes first so that a collection triggered while members are released cannot
  // traverse a partly destroyed object.
  PyObject_GC_UnTrack(self);
  event_clear<N>(self);
  // The type is read before the memory is freed and released after it, because the instance's own
  // reference may be the last one keeping the type, and with it tp_free, alive.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Which members an event shows in its repr (with their labels) and compares.
struct ReprPiece {
  // The label carries its own separator, such as ", target=", so event_repr can join the pieces
  // without treating the first one differently.
  const char* label;
  uint8_t member;
};
// Shapes are constants with static storage because event_repr and event_richcompare take them as
// template reference arguments. The pointers lead to the arrays defined next to each shape, and
// the counts are written by hand, so they must be changed together with those arrays.
struct EventShape {
  const char* opening;  // "Request(" ...
  const ReprPiece* pieces;
  size_t piece_count;
  const uint8_t* compared;
  size_t compared_count;
};

// Appends label + repr(member) ("None" for an empty member) to *acc. On
// failure drops *acc, leaves it nullptr and returns false.
bool append_repr(PyObject** acc, const char* label, PyObject* member) {
  PyObject* piece = member != nullptr ? PyObject_Repr(member) : PyUnicode_FromString("None");
  if (piece == nullptr) {
    Py_CLEAR(*acc);
    return false;
  }
  PyObject* text = PyUnicode_FromFormat("%s%U", label, piece);
  Py_DECREF(piece);
  if (text == nullptr) {
    Py_CLEAR(*acc);
    return false;
  }
  // This call takes over the reference to text and, on failure, drops the accumulated string and
  // sets *acc to null. No further cleanup is needed on either path.
  PyUnicode_AppendAndDel(acc, text);
  return *acc != nullptr;
}

template <size_t N, const EventShape& S>
PyObject* event_repr(PyObject* self) {
  PyObject** m = members_of(self);
  PyObject* acc = PyUnicode_FromString(S.opening);
  if (acc == nullptr) return nullptr;
  // For a Data event holding b"ab" the string grows from "Data(" to "Data(data=b'ab'" and is
  // closed below as "Data(data=b'ab')". When a piece fails, append_repr has already released acc,
  // so returning without a decref is correct.
  for (size_t i = 0; i < S.piece_count; ++i)
    if (!append_repr(&acc, S.pieces[i].label, m[S.pieces[i].member])) return nullptr;
  PyObject* close = PyUnicode_FromString(")");
  if (close == nullptr) {
    Py_DECREF(acc);
    return nullptr;
  }
  PyUnicode_AppendAndDel(&acc, close);
  return acc;
}

// Equality over the compared members only; stream IDs and the other members
// take no part. Other operators and other types are NotImplemented.
template <size_t N, const EventShape& S>
PyObject* event_richcompare(PyObject* self, PyObject* other, int op) {
  // The type check is for the identical type, which also guarantees that both objects have the
  // same number of slots. A Data and an EndOfMessage share a struct but are never compared member
  // by member.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  PyObject** a = members_of(self);
  PyObject** b = members_of(other);
  bool equal = true;
  for (size_t i = 0; i < S.compared_count && equal; ++i) {
    PyObject* x = a[S.compared[i]];
    PyObject* y = b[S.compared[i]];
    // Identical objects count as equal without calling their comparison, and two empty slots are
    // settled here too. After this line at most one of x and y is null.
    if (x == y) continue;
    if (x == nullptr || y == nullptr) {
      equal = false;
      break;
    }
    // Comparing members may run Python code and raise, which is reported as -1 and passed on as
    // null with that exception set.
    int r = PyObject_RichCompareBool(x, y, Py_EQ);
    if (r < 0) return nullptr;
    equal = r == 1;
  }
  // One expression serves both operators. For != on equal events it is (false == true), giving
  // False; for != on differing events it is (false == false), giving True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// --- shapes, members and type slots --------------------------------------------------

constexpr ReprPiece kRequestRepr[] = {
    {"method=", kMethod}, {", target=", kTarget}, {", http_version=", kRequestVersion}, {", headers=", kRequestHeaders}};
// Path and query are left out of both tables: their slots may still be null, depending on whether
// someone has read them, and the target is compared already. Protocol is compared but not shown,
// so two requests with the same repr can still be unequal.
constexpr uint8_t kRequestCompared[] = {kMethod, kTarget, kRequestVersion, kRequestHeaders, kProtocol};
constexpr EventShape kRequestShape = {"Request(", kRequestRepr, 4, kRequestCompared, 5};

constexpr ReprPiece kResponseRepr[] = {{"status_code=", kStatus},
                                       {", reason=", kReason},
                                       {", http_version=", kResponseVersion},
                                       {", headers=", kResponseHeaders}};
constexpr uint8_t kResponseCompared[] = {kStatus, kReason, kResponseVersion, kResponseHeaders};
constexpr EventShape kResponseShape = {"Response(", kResponseRepr, 4, kResponseCompared, 4};

constexpr uint8_t kFirstOnly[] = {0};
constexpr uint8_t kFirstTwo[] = {0, 1};
constexpr uint8_t kFirstThree[] = {0, 1, 2};

constexpr ReprPiece kDataRepr[] = {{"data=", 0}};
constexpr EventShape kDataShape = {"Data(", kDataRepr, 1, kFirstOnly, 1};
constexpr ReprPiece kEndOfMessageRepr[] = {{"trailers=", 0}};
constexpr EventShape kEndOfMessageShape = {"EndOfMessage(", kEndOfMessageRepr, 1, kFirstOnly, 1};
constexpr ReprPiece kSettingsRepr[] = {{"params=", 0}};
constexpr EventShape kSettingsShape = {"Settings(", kSettingsRepr, 1, kFirstOnly, 1};

constexpr ReprPiece kRstStreamRepr[] = {{"stream_id=", 0}, {", error_code=", 1}};
constexpr EventShape kRstStreamShape = {"RstStream(", kRstStreamRepr, 2, kFirstTwo, 2};
constexpr ReprPiece kPingRepr[] = {{"ack=", 0}, {", data=", 1}};
constexpr EventShape kPingShape = {"Ping(", kPingRepr, 2, kFirstTwo, 2};
constexpr ReprPiece kWindowUpdateRepr[] = {{"stream_id=", 0}, {", increment=", 1}};
constexpr EventShape kWindowUpdateShape = {"WindowUpdate(", kWindowUpdateRepr, 2, kFirstTwo, 2};

constexpr ReprPiece kGoAwayRepr[] = {{"last_stream_id=", 0}, {", error_code=", 1}, {", debug=", 2}};
constexpr EventShape kGoAwayShape = {"GoAway(", kGoAwayRepr, 3, kFirstThree, 3};

template <typename T, size_t I>
constexpr Py_ssize_t obj_offset() {
  // With a 16-byte object header and 8-byte pointers, slot 3 lies at 16 + 3 * 8 = 40.
  return static_cast<Py_ssize_t>(offsetof(T, obj) + I * sizeof(PyObject*));
}

// Py_T_OBJECT_EX raises AttributeError for a null slot, where the older object kind would return
// None. A member emptied by the collector is therefore not mistaken for a real None, such as the
// protocol of an ordinary request.
#define VASK_OBJ_MEMBER(name, T, i) {name, Py_T_OBJECT_EX, obj_offset<T, i>(), Py_READONLY, nullptr}
#define VASK_FIELD_MEMBER(name, kind, T, field) {name, kind, offsetof(T, field), Py_READONLY, nullptr}

// Path and query are missing here because a plain member read would find their slots null and
// raise. They are served by the getters in kRequestGetSet.
PyMemberDef kRequestMembers[] = {
    VASK_OBJ_MEMBER("method", RequestObject, kMethod),
    VASK_OBJ_MEMBER("target", RequestObject, kTarget),
    VASK_OBJ_MEMBER("protocol", RequestObject, kProtocol),
    VASK_OBJ_MEMBER("http_version", RequestObject, kRequestVersion),
    VASK_OBJ_MEMBER("headers", RequestObject, kRequestHeaders),
    VASK_FIELD_MEMBER("stream_id", Py_T_ULONGLONG, RequestObject, stream_id),
    VASK_FIELD_MEMBER("expect_continue", Py_T_BOOL, RequestObject, expect_continue),
    VASK_FIELD_MEMBER("end_stream", Py_T_BOOL, RequestObject, end_stream),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kResponseMembers[] = {
    VASK_OBJ_MEMBER("status_code", ResponseObject, kStatus),
    VASK_OBJ_MEMBER("reason", ResponseObject, kReason),
    VASK_OBJ_MEMBER("http_version", ResponseObject, kResponseVersion),
    VASK_OBJ_MEMBER("headers", ResponseObject, kResponseHeaders),
    VASK_FIELD_MEMBER("stream_id", Py_T_ULONGLONG, ResponseObject, stream_id),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kDataMembers[] = {
    VASK_OBJ_MEMBER("data", OneObject, 0),
    VASK_FIELD_MEMBER("stream_id", Py_T_ULONGLONG, OneObject, stream_id),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kEndOfMessageMembers[] = {
    VASK_OBJ_MEMBER("trailers", OneObject, 0),
    VASK_FIELD_MEMBER("stream_id", Py_T_ULONGLONG, OneObject, stream_id),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kSettingsMembers[] = {
    VASK_OBJ_MEMBER("params", OneObject, 0),
    {nullptr, 0, 0, 0, nullptr},
};

// Here stream_id is a Python integer in an object slot, unlike the raw 64-bit field of Request,
// Response and Data. That is why it can take part in repr and equality for these events.
PyMemberDef kRstStreamMembers[] = {
    VASK_OBJ_MEMBER("stream_id", TwoObjects, 0),
    VASK_OBJ_MEMBER("error_code", TwoObjects, 1),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kPingMembers[] = {
    VASK_OBJ_MEMBER("ack", TwoObjects, 0),
    VASK_OBJ_MEMBER("data", TwoObjects, 1),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kWindowUpdateMembers[] = {
    VASK_OBJ_MEMBER("stream_id", TwoObjects, 0),
    VASK_OBJ_MEMBER("increment", TwoObjects, 1),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef kGoAwayMembers[] = {
    VASK_OBJ_MEMBER("last_stream_id", ThreeObjects, 0),
    VASK_OBJ_MEMBER("error_code", ThreeObjects, 1),
    VASK_OBJ_MEMBER("debug", ThreeObjects, 2),
    {nullptr, 0, 0, 0, nullptr},
};

#undef VASK_OBJ_MEMBER
#undef VASK_FIELD_MEMBER

// Request.path and Request.query, made from the target on first read and
// kept; read-only with the texts of a read-only member.
PyObject* request_part(PyObject* self, uint8_t member, const char* name) {
  RequestObject* r = reinterpret_cast<RequestObject*>(self);
  // A reference to the slot, so the assignments below store the new object in the event and later
  // reads return the same one.
  PyObject*& slot = r->obj[member];
  if (slot == nullptr) {
    PyObject* target = r->obj[kTarget];
    if (target == nullptr) {  // cleared by the collector
      PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self)->tp_name, name);
      return nullptr;
    }
    uint32_t start = member == kPath ? r->path_start : r->query_start;
    uint32_t len = member == kPath ? r->path_len : r->query_len;
    // Without a query the path usually spans the whole target: "/index" has path_len 6 and a
    // target of 6 bytes, so the target object itself is shared and no copy is made. An empty query
    // takes the cached empty bytes, and other cases copy their range out of the target.
    if (member == kPath && len == PyBytes_GET_SIZE(target))
      slot = Py_NewRef(target);
    else if (member == kQuery && len == 0)
      slot = cached_empty_bytes();
    else
      slot = PyBytes_FromStringAndSize(PyBytes_AS_STRING(target) + start, len);
    // On failure the slot is still null, so the event is unchanged and a later read tries again.
    if (slot == nullptr) return nullptr;
  }
  // The event keeps the reference in its slot, and the caller receives one of its own.
  return Py_NewRef(slot);
}

PyObject* request_path(PyObject* self, void*) { return request_part(self, kPath, "path"); }
PyObject* request_query(PyObject* self, void*) { return request_part(self, kQuery, "query"); }

// Python calls this for deletion as well as assignment, so both are refused with the same text.
// Leaving the setter null would also refuse them, but with a different message from the one
// read-only members give.
int refuse_write(PyObject*, PyObject*, void*) {
  PyErr_SetString(PyExc_AttributeError, "readonly attribute");
  return -1;
}

PyGetSetDef kRequestGetSet[] = {
    {"path", request_path, refuse_write, nullptr, nullptr},
    {"query", request_query, refuse_write, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Just the terminator. It is the default for EventSlots, which lets types without computed
// attributes use the same slot table.
PyGetSetDef kNoGetSet[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

template <size_t N, const EventShape& S, PyMemberDef* Members, const char* Doc, PyGetSetDef* GetSet = kNoGetSet>
struct EventSlots {
  // Setting tp_richcompare without tp_hash makes Python mark the type unhashable, so events cannot
  // be dictionary keys or set members. The array is not const because PyType_Spec holds a pointer
  // to mutable slots.
  static inline PyType_Slot slots[9] = {
      {Py_tp_doc, const_cast<char*>(Doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc<N>)},
      {Py_tp_traverse, reinterpret_cast<void*>(event_traverse<N>)},
      {Py_tp_clear, reinterpret_cast<void*>(event_clear<N>)},
      {Py_tp_repr, reinterpret_cast<void*>(event_repr<N, S>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(event_richcompare<N, S>)},
      {Py_tp_members, Members},
      {Py_tp_getset, GetSet},
      {0, nullptr},
  };
};

// Events are made only by the builders: no subclassing, no instantiation.
constexpr unsigned int kEventFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The docstrings are named arrays because EventSlots takes the text as a template argument, and a
// string literal cannot be one.
constexpr char kRequestDoc[] =
    "A request head: method, target (split into path and query), protocol (the :protocol of an extended CONNECT, "
    "else None), http_version, headers, stream_id (HTTP/2 and HTTP/3), expect_continue and end_stream.\n\n"
    "A request that ends with its head (HTTP/1.1 without a body; HTTP/2 or HTTP/3 when the peer ends the stream "
    "on its HEADERS) has end_stream=True and no EndOfMessage follows it; any other request is followed by its Data "
    "events and one EndOfMessage.";
constexpr char kResponseDoc[] =
    "A response head, interim (1xx) or final: status_code, reason (HTTP/1.1), http_version, headers and stream_id. "
    "A final response is always followed by EndOfMessage, after its Data events if it has a body.";
constexpr char kDataDoc[] = "A piece of a message body: data (bytes) and stream_id.";
constexpr char kEndOfMessageDoc[] =
    "The end of a message: trailers (a list of (name, value) pairs, empty without trailers) and stream_id.";
constexpr char kRstStreamDoc[] =
    "The peer reset a stream (RST_STREAM on HTTP/2, RESET_STREAM on HTTP/3): stream_id and error_code.";
constexpr char kGoAwayDoc[] =
    "The peer is shutting down (GOAWAY): last_stream_id (on HTTP/3 the id the GOAWAY carries), error_code and "
    "debug data.";
constexpr char kSettingsDoc[] = "The peer's SETTINGS: params, a list of (identifier, value) pairs.";
constexpr char kPingDoc[] =
    "An HTTP/2 PING: ack (whether it answers one of ours) and its 8 bytes of data. The answer is queued for you.";
constexpr char kWindowUpdateDoc[] =
    "An HTTP/2 WINDOW_UPDATE: stream_id (0 for the connection) and increment. Parked body data leaves on its own.";

// The singletons' types have only a docstring.
PyType_Slot kNeedDataSlots[] = {
    {Py_tp_doc, const_cast<char*>("The type of NEED_DATA: next_event() has nothing more until more input arrives.")},
    {0, nullptr}};
PyType_Slot kConnectionClosedSlots[] = {
    {Py_tp_doc, const_cast<char*>("The type of CONNECTION_CLOSED: the connection is over, and next_event() returns "
                                  "CONNECTION_CLOSED again on every call.")},
    {0, nullptr}};

template <typename T>
inline T* alloc_event(PyTypeObject* tp) {
  // These types inherit the generic allocator, which zero-fills the object, takes a reference to
  // the type and starts garbage collection tracking. All slots therefore begin as null, and an
  // event can be traversed or released at any stage of being filled. The type reference is the one
  // event_dealloc gives back.
  return reinterpret_cast<T*>(tp->tp_alloc(tp, 0));
}

// Returns the event, or releases it and returns nullptr when any of its
// object members failed to be made.
template <size_t N>
PyObject* finish(PyObject* ev) {
  // Lets a builder fill all its slots first and check them once here. It suits events in which no
  // member may be null, so Request, with its deferred parts, has its own check.
  PyObject** m = members_of(ev);
  for (size_t i = 0; i < N; ++i) {
    if (m[i] == nullptr) {
      Py_DECREF(ev);
      return nullptr;
    }
  }
  return ev;
}

// Whether `inner` lies inside `outer` (an empty slice at its end included).
inline bool lies_within(ByteSlice inner, ByteSlice outer) {
  // The length test comes before the subtraction, so outer.len - inner.len cannot wrap. With an
  // outer length of 6, a slice at offset 3 of length 3 passes (3 <= 3), an empty one at offset 6
  // passes (6 <= 6), and one at offset 4 of length 3 fails (4 > 3). A null pointer on either side
  // fails, even with length 0.
  return inner.ptr != nullptr && outer.ptr != nullptr && inner.ptr >= outer.ptr && inner.len <= outer.len &&
         static_cast<size_t>(inner.ptr - outer.ptr) <= outer.len - inner.len;
}

inline PyObject* version_object(ByteSlice version) {
  // A null lookup result means the version is not in the cache, not that an error occurred. Either
  // result ends up in a slot that event_clear releases, so it must be an owned reference.
  PyObject* cached = lookup_cached_version(version);
  return cached != nullptr ? cached : bytes_from_slice(version);
}

inline PyObject* headers_object(const FieldList& fields, bool as_header_block) {
  return as_header_block ? build_header_block(fields.fields, fields.count)
                         : build_header_list(fields.fields, fields.count);
}

// build_event ends with a call to this function and has no return after it, so it must not return.
// Kind names are printed for HTTP/1.1 alone because event_kind_name knows that protocol's
// numbering.
[[noreturn]] void bad_kind(uint8_t protocol_tag, uint8_t kind) {
  char message[96];
  if (protocol_tag == kProtocolH1)
    std::snprintf(message, sizeof message, "vask: HTTP/1.1 event kind %u (%s) out of range", kind,
                  event_kind_name(kind));
  else
    std::snprintf(message, sizeof message, "vask: event kind %u out of range for protocol tag %u", kind,
                  protocol_tag);
  Py_FatalError(message);
}

}  // namespace

// The first template argument must equal the length of the struct's obj array. With 6 the headers
// would be neither traversed nor released; with 8 the bytes of stream_id would be treated as an
// object pointer.
PyType_Spec request_spec = {"vask.Request", sizeof(RequestObject), 0, kEventFlags,
                            EventSlots<7, kRequestShape, kRequestMembers, kRequestDoc, kRequestGetSet>::slots};
PyType_Spec response_spec = {"vask.Response", sizeof(ResponseObject), 0, kEventFlags,
                             EventSlots<4, kResponseShape, kResponseMembers, kResponseDoc>::slots};
PyType_Spec data_spec = {"vask.Data", sizeof(OneObject), 0, kEventFlags,
                         EventSlots<1, kDataShape, kDataMembers, kDataDoc>::slots};
PyType_Spec end_of_message_spec = {"vask.EndOfMessage", sizeof(OneObject), 0, kEventFlags,
                                   EventSlots<1, kEndOfMessageShape, kEndOfMessageMembers, kEndOfMessageDoc>::slots};
PyType_Spec rst_stream_spec = {"vask.RstStream", sizeof(TwoObjects), 0, kEventFlags,
                               EventSlots<2, kRstStreamShape, kRstStreamMembers, kRstStreamDoc>::slots};
PyType_Spec goaway_spec = {"vask.GoAway", sizeof(ThreeObjects), 0, kEventFlags,
                           EventSlots<3, kGoAwayShape, kGoAwayMembers, kGoAwayDoc>::slots};
PyType_Spec settings_spec = {"vask.Settings", sizeof(OneObject), 0, kEventFlags,
                             EventSlots<1, kSettingsShape, kSettingsMembers, kSettingsDoc>::slots};
PyType_Spec ping_spec = {"vask.Ping", sizeof(TwoObjects), 0, kEventFlags,
                         EventSlots<2, kPingShape, kPingMembers, kPingDoc>::slots};
PyType_Spec window_update_spec = {"vask.WindowUpdate", sizeof(TwoObjects), 0, kEventFlags,
                                  EventSlots<2, kWindowUpdateShape, kWindowUpdateMembers, kWindowUpdateDoc>::slots};
// The singletons' types: bare objects, allocated once by the initialiser.
PyType_Spec need_data_spec = {"vask.NeedData", sizeof(PyObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kNeedDataSlots};
PyType_Spec connection_closed_spec = {"vask.ConnectionClosed", sizeof(PyObject), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kConnectionClosedSlots};

const char* event_kind_name(uint8_t kind) {
  switch (kind) {
    case h1_kind::Request: return "request";
    case h1_kind::Response: return "response";
    case h1_kind::Data: return "data";
    case h1_kind::EndOfMessage: return "end_of_message";
    case h1_kind::ConnectionClosed: return "connection_closed";
    case h1_kind::NeedData: return "need_data";
    default: return "unknown";
  }
}

// Returns a new list of (name, value) tuples in field order, keeping duplicates. A count of 0
// gives an empty list and never touches fields.
PyObject* build_header_list(const vask::Field* fields, size_t count) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* name = name_or_copy(fields[i].name_slice());
    PyObject* value = value_or_copy(fields[i].value_slice());
    // The tuple is attempted only when both strings exist, so a single null test covers three
    // possible failures. The list may be released half filled, since its remaining slots are null.
    PyObject* pair = (name != nullptr && value != nullptr) ? PyTuple_New(2) : nullptr;
    if (pair == nullptr) {
      Py_XDECREF(name);
      Py_XDECREF(value);
      Py_DECREF(list);
      return nullptr;
    }
    // The SET_ITEM macros take over the references, so name, value and pair must not be released
    // after this point.
    PyTuple_SET_ITEM(pair, 0, name);
    PyTuple_SET_ITEM(pair, 1, value);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

PyObject* build_request_event(const vask::RequestPayload& req, bool as_header_block) {
  return build_request_event_with(req, headers_object(req.fields, as_header_block));
}

// Takes ownership of headers on success and on failure alike, so the caller must not release it
// afterwards. A null headers is accepted and returned as null, which lets build_request_event pass
// on the result of headers_object unchecked.
PyObject* build_request_event_with(const vask::RequestPayload& req, PyObject* headers) {
  if (headers == nullptr) return nullptr;
  RequestObject* ev = alloc_event<RequestObject>(g.request_type);
  if (ev == nullptr) {
    Py_DECREF(headers);
    return nullptr;
  }
  PyObject** m = ev->obj;
  PyObject* method = lookup_cached_method(req.method);
  m[kMethod] = method != nullptr ? method : bytes_from_slice(req.method);
  m[kTarget] = bytes_from_slice(req.target);
  // Deferring works only if path and query can be rebuilt from the stored target, so both must be
  // slices of it and their offsets must fit the 32-bit fields. Otherwise both are made now, since
  // the payload's slices are not kept in the event.
  bool lazy = lies_within(req.path, req.target) && lies_within(req.query, req.target) && req.target.len <= UINT32_MAX;
  if (lazy) {
    // Offsets are stored, not pointers, because the target object holds its bytes at a different
    // address from the payload's.
    ev->path_start = static_cast<uint32_t>(req.path.ptr - req.target.ptr);
    ev->path_len = static_cast<uint32_t>(req.path.len);
    ev->query_start = static_cast<uint32_t>(req.query.ptr - req.target.ptr);
    ev->query_len = static_cast<uint32_t>(req.query.len);
  } else if (m[kTarget] != nullptr && req.path.ptr == req.target.ptr && req.path.len == req.target.len) {
    // Reached when the path is the whole target but deferring was refused, for instance because an
    // absent query has a null pointer. Sharing the object saves a second copy of the same bytes.
    m[kPath] = Py_NewRef(m[kTarget]);
  } else {
    m[kPath] = bytes_from_slice(req.path);
  }
  if (!lazy) m[kQuery] = req.query.len == 0 ? cached_empty_bytes() : bytes_from_slice(req.query);
  // None means that no protocol was given, which keeps it apart from a protocol that is present
  // but empty.
  m[kProtocol] = req.has_protocol ? bytes_from_slice(req.protocol) : Py_NewRef(Py_None);
  m[kRequestVersion] = version_object(req.version);
  // From here the event owns the headers, so the failure path below releases the event and nothing
  // else.
  m[kRequestHeaders] = headers;
  ev->stream_id = req.stream_id;
  ev->expect_continue = req.expect_continue;
  ev->end_stream = req.end_stream;
  for (uint8_t i = 0; i < 7; ++i) {
    // With deferred parts, a null path or query is expected and must not be taken for a failed
    // allocation. A null in any other slot discards the event.
    if (m[i] == nullptr && !(lazy && (i == kPath || i == kQuery))) {
      Py_DECREF(ev);
      return nullptr;
    }
  }
  return reinterpret_cast<PyObject*>(ev);
}

PyObject* build_response_event(const vask::ResponsePayload& resp, bool as_header_block) {
  return build_response_event_with(resp, headers_object(resp.fields, as_header_block));
}

// Follows the same ownership rule as build_request_event_with: headers is consumed on every path,
// and null is passed through.
PyObject* build_response_event_with(const vask::ResponsePayload& resp, PyObject* headers) {
  if (headers == nullptr) return nullptr;
  ResponseObject* ev = alloc_event<ResponseObject>(g.response_type);
  if (ev == nullptr) {
    Py_DECREF(headers);
    return nullptr;
  }
  PyObject** m = ev->obj;
  m[kStatus] = PyLong_FromLong(resp.status);
  PyObject* reason = lookup_cached_reason(resp.reason);
  m[kReason] = reason != nullptr ? reason : bytes_from_slice(resp.reason);
  m[kResponseVersion] = version_object(resp.version);
  m[kResponseHeaders] = headers;
  ev->stream_id = resp.stream_id;
  return finish<4>(reinterpret_cast<PyObject*>(ev));
}

PyObject* build_data_copy(vask::ByteSlice bytes, uint64_t stream_id) {
  OneObject* ev = alloc_event<OneObject>(g.data_type);
  if (ev == nullptr) return nullptr;
  // A failed allocation leaves the slot null, and finish then releases the event and returns null.
  ev->obj[0] = bytes_from_slice(bytes);
  ev->stream_id = stream_id;
  return finish<1>(reinterpret_cast<PyObject*>(ev));
}

PyObject* wrap_borrowed_body(PyObject* bytes) {
  OneObject* ev = alloc_event<OneObject>(g.data_type);
  if (ev == nullptr) return nullptr;
  // The event shares the caller's bytes object without copying the body and adds its own
  // reference, so the caller still has to release the one it holds. The argument must not be null,
  // as Py_NewRef does not check for it. Nothing else here can fail, hence no call to finish.
  ev->obj[0] = Py_NewRef(bytes);
  ev->stream_id = 0;
  return reinterpret_cast<PyObject*>(ev);
}

PyObject* build_end_of_message_event(const vask::Field* trailers, size_t count, uint64_t stream_id) {
  return build_end_of_message_event_with(build_header_list(trailers, count), stream_id);
}

// Consumes trailers even when the allocation fails. Null is handed back as null, so the list
// builder's result can be passed in directly.
PyObject* build_end_of_message_event_with(PyObject* trailers, uint64_t stream_id) {
  if (trailers == nullptr) return nullptr;
  OneObject* ev = alloc_event<OneObject>(g.end_of_message_type);
  if (ev == nullptr) {
    Py_DECREF(trailers);
    return nullptr;
  }
  ev->obj[0] = trailers;
  ev->stream_id = stream_id;
  return finish<1>(reinterpret_cast<PyObject*>(ev));
}

PyObject* build_settings_event(const vask::SettingPair* pairs, size_t count) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    // The "K" format reads an unsigned long long from the variable arguments, where no conversion
    // takes place. The casts make the argument width match whatever the field types are.
    PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(pairs[i].identifier),
                                   static_cast<unsigned long long>(pairs[i].value));
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the pair. If a later pair fails, releasing the list releases the earlier
    // ones too.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  OneObject* ev = alloc_event<OneObject>(g.settings_type);
  if (ev == nullptr) {
    Py_DECREF(list);
    return nullptr;
  }
  ev->obj[0] = list;
  ev->stream_id = 0;
  return reinterpret_cast<PyObject*>(ev);
}

PyObject* build_goaway_event(const vask::GoAwayPayload& goaway) {
  ThreeObjects* ev = alloc_event<ThreeObjects>(g.goaway_type);
  if (ev == nullptr) return nullptr;
  ev->obj[0] = PyLong_FromUnsignedLongLong(goaway.last_stream_id);
  ev->obj[1] = PyLong_FromUnsignedLong(goaway.error_code);
  ev->obj[2] = bytes_from_slice(goaway.debug);
  return finish<3>(reinterpret_cast<PyObject*>(ev));
}

// Both values are 64 bits wide because this builder also serves HTTP/3, where QUIC stream IDs and
// error codes can need up to 62 bits.
PyObject* build_rst_stream_event(uint64_t stream_id, uint64_t error_code) {
  TwoObjects* ev = alloc_event<TwoObjects>(g.rst_stream_type);
  if (ev == nullptr) return nullptr;
  ev->obj[0] = PyLong_FromUnsignedLongLong(stream_id);
  ev->obj[1] = PyLong_FromUnsignedLongLong(error_code);
  return finish<2>(reinterpret_cast<PyObject*>(ev));
}

PyObject* build_ping_event(const vask::PingPayload& ping) {
  TwoObjects* ev = alloc_event<TwoObjects>(g.ping_type);
  if (ev == nullptr) return nullptr;
  // Only the lowest bit counts: a value of 3 gives True and 2 gives False.
  ev->obj[0] = PyBool_FromLong(ping.ack & 1);
  // The size comes from sizeof, which is right only while data is an array inside the payload.
  // With a pointer it would give the pointer's size.
  ev->obj[1] = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(ping.data), sizeof ping.data);
  return finish<2>(reinterpret_cast<PyObject*>(ev));
}

PyObject* build_window_update_event(uint32_t stream_id, uint32_t increment) {
  TwoObjects* ev = alloc_event<TwoObjects>(g.window_update_type);
  if (ev == nullptr) return nullptr;
  ev->obj[0] = PyLong_FromUnsignedLong(stream_id);
  ev->obj[1] = PyLong_FromUnsignedLong(increment);
  return finish<2>(reinterpret_cast<PyObject*>(ev));
}

// Returns a new reference, or null with the exception set when an object could not be made. The
// kinds common to all protocols are tried first, then those of the given protocol through its own
// constants. With eager set, HTTP/1.1 heads get a plain header list too; for HTTP/2 and HTTP/3 the
// flag changes nothing.
PyObject* build_event(const vask::EngineEvent& ev, uint8_t protocol_tag, bool eager) {
  // Request, Response, Data and EndOfMessage share their numbers on every
  // protocol; only HTTP/1.1 defaults to the lazy HeaderBlock.
  switch (ev.kind) {
    case h1_kind::Request: return build_request_event(ev.request, protocol_tag == kProtocolH1 && !eager);
    case h1_kind::Response: return build_response_event(ev.response, protocol_tag == kProtocolH1 && !eager);
    case h1_kind::Data: return build_data_copy(ev.data.bytes, ev.data.stream_id);
    case h1_kind::EndOfMessage:
      return build_end_of_message_event(ev.end_of_message.trailers.fields, ev.end_of_message.trailers.count,
                                        ev.end_of_message.stream_id);
    default: break;
  }
  switch (protocol_tag) {
    case kProtocolH1:
      // The singletons are returned with an added reference, so callers release them like any
      // freshly built event.
      if (ev.kind == h1_kind::ConnectionClosed) return Py_NewRef(g.connection_closed);
      if (ev.kind == h1_kind::NeedData) return Py_NewRef(g.need_data);
      break;
    case kProtocolH2:
      // HTTP/2 has no closed event in this table, so such a kind would end in bad_kind. Ping and
      // WindowUpdate in turn exist here and not under HTTP/3.
      switch (ev.kind) {
        case h2_kind::NeedData: return Py_NewRef(g.need_data);
        case h2_kind::RstStream: return build_rst_stream_event(ev.rst_stream.stream_id, ev.rst_stream.error_code);
        case h2_kind::GoAway: return build_goaway_event(ev.goaway);
        case h2_kind::Settings: return build_settings_event(ev.settings.pairs, ev.settings.count);
        case h2_kind::Ping: return build_ping_event(ev.ping);
        case h2_kind::WindowUpdate:
          return build_window_update_event(ev.window_update.stream_id, ev.window_update.increment);
        default: break;
      }
      break;
    case kProtocolH3:
      switch (ev.kind) {
        case h3_kind::ConnectionClosed: return Py_NewRef(g.connection_closed);
        case h3_kind::NeedData: return Py_NewRef(g.need_data);
        case h3_kind::Settings: return build_settings_event(ev.settings.pairs, ev.settings.count);
        case h3_kind::GoAway: return build_goaway_event(ev.goaway);
        case h3_kind::RstStream: return build_rst_stream_event(ev.rst_stream.stream_id, ev.rst_stream.error_code);
        default: break;
      }
      break;
    default: break;
  }
  // Reached when the kind has no case for its protocol, or when the protocol tag itself is
  // unknown. Adding an event kind to an engine therefore requires a case above, or the process
  // stops here.
  bad_kind(protocol_tag, ev.kind);
}

}  // namespace vask::binding
