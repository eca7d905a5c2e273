/*
 * Serves many web pages over one input and one output, running component objects on their behalf.
 * The thread in serve() reads frames, joins chunks and hands each request to the Page it names;
 * every Page has its own thread, which works through its queue in order, so a slow call or an open
 * dialog holds up only that page. Objects stay on the page's thread and are known to the page by
 * random handles. Before the first request that needs an object, the origin must be approved, by a
 * stored decision or by asking the user. Answers from all threads meet in one locked Output.
 */
#include "host/bridge/server.h"

#include <sys/random.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "control/requester.h"
#include "host/bridge/files.h"
#include "host/bridge/sites.h"
#include "host/script_calls.h"
#include "host/script_host.h"
#include "platform/com/enum_variant.h"
#include "platform/com/registry.h"
#include "platform/ui/windows.h"
#include "platform/utf.h"

namespace zenq::bridge {

namespace {

using script::CallFailure;
using script::CallResult;

}  // namespace

// Declared ahead because Page::hold uses it, while its definition follows the unnamed namespace
// whose helpers it needs.
json describe_interface(const com::InterfaceInfo& info);

namespace {

// Every object created is the component's: a page names nothing else.
constexpr std::u16string_view kComponentPrefix = u"MirtZenq.";
// What a browser sets on a control marked safe for scripting.
constexpr std::uint32_t kBrowserSafety = 0x3;
// Bounds the loop in items(), so an enumerator that never reports its end cannot keep the page's
// thread for good.
constexpr std::size_t kMaxItems = 100000;

const char* kind_name(com::MemberKind kind) {
  switch (kind) {
    case com::MemberKind::method: return "method";
    case com::MemberKind::get: return "get";
    case com::MemberKind::put: return "put";
    case com::MemberKind::putref: return "putref";
  }
  return "method";
}

// VT_EMPTY yields an empty name, meaning no result; types without a name of their own are
// described as "variant".
const char* vt_name(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: return "";
    case VT_BSTR: return "string";
    case VT_I4: return "long";
    case VT_BOOL: return "bool";
    case VT_DATE: return "date";
    case VT_DISPATCH: return "object";
    case VT_UNKNOWN: return "unknown";
    default: return "variant";
  }
}

// Recurses into the base interface first, so inherited members come before the interface's own,
// from the root of the chain downwards.
void describe_members(const com::InterfaceInfo& info, json& members) {
  if (info.base) describe_members(*info.base, members);
  for (const com::MemberInfo& m : info.members) {
    json params = json::array();
    for (const com::ParamInfo& p : m.parameters()) {
      json param = {{"name", p.name ? p.name : ""}, {"optional", p.optional()}};
      if (p.has_default()) {
        // A default is sent in the JSON type matching its VARTYPE: a nonzero number becomes true
        // for VT_BOOL, a null text becomes an empty string, and other types go out as the plain
        // number.
        if (p.def.vt == VT_BOOL) param["default"] = p.def.number != 0;
        else if (p.def.vt == VT_BSTR) param["default"] = utf::utf16_to_utf8(p.def.text ? p.def.text : u"");
        else param["default"] = p.def.number;
      }
      params.push_back(std::move(param));
    }
    members.push_back({{"name", m.name},
                       {"dispid", m.id},
                       {"kind", kind_name(m.kind)},
                       {"params", std::move(params)},
                       {"result", m.result_type ? m.result_type : vt_name(m.result_vt)}});
  }
}

std::string utf8(std::u16string_view text) { return utf::utf16_to_utf8(std::u16string(text)); }

// Makes 32 lowercase hex digits from 16 random bytes, high half first: the byte 0xA7 becomes "a7".
// A failure throws, which run() turns into a kHostFailure answer.
std::string random_handle() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) throw std::runtime_error("no random bytes");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// The output: whole frames, one writer at a time.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // Splitting into frames happens before the lock is taken, so a large answer does not delay other
  // threads while it is serialised.
  void send(const json& answer) {
    std::vector<std::string> frames = frame_answer(answer);
    std::lock_guard lock(mutex_);
    // The lock spans all pieces of one answer, so they arrive together and in order. If the output
    // is gone, the remaining pieces are dropped without a report.
    for (const std::string& f : frames)
      if (!write_frame(fd_, f)) return;
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// An object as a page holds it. identity is the pointer COM returns for IUnknown and serves as the
// key in identities_; holding a reference to it keeps that address from being reused by another
// object while the key exists. dispatch is null for an object without IDispatch, and info may then
// only be null.
struct Held {
  com::Ptr<IUnknown> identity;
  com::Ptr<IUnknown> unknown;
  com::Ptr<IDispatch> dispatch;
  const com::InterfaceInfo* info = nullptr;
};

// One page: its requests, its thread, its objects (touched only on its
// thread).
class Page {
 public:
  // The thread starts in the constructor's body, when every member, including those declared after
  // worker_, is already initialised. Started from the initialiser list, it could use the queue and
  // its lock before they exist.
  Page(std::string id, std::string origin, Output& out) : id_(std::move(id)), origin_(std::move(origin)), out_(out) {
    worker_ = std::thread([this] { run(); });
  }
  // Blocks until the page's thread has worked off its queue, including a dialog still waiting for
  // the user. serve() therefore avoids destroying a page while others need service.
  ~Page() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }
  const std::string& origin() const { return origin_; }
  // Used on the reading thread only, which is why it takes no lock.
  ChunkAssembler& chunks() { return chunks_; }
  // Whether the page's thread has ended (after a close).
  bool finished() const { return finished_; }

  // Called from the reading thread; the request belongs to the page's thread once it is in the
  // queue.
  void post(Request r) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(r));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    // The requester is set before the first request and cleared only after the objects are
    // released, so component code run by a release still sees the page's origin.
    SetCurrentRequester(origin_);
    for (;;) {
      Request r;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        // An empty queue after the wait means closing_ is set. Requests still queued at that
        // moment are handled before the thread ends.
        if (queue_.empty()) break;
        r = std::move(queue_.front());
        queue_.pop_front();
      }
      json answer;
      // An exception leaving the thread's function would end the whole process, so each failure
      // becomes the answer to its own request and the loop goes on. bad_alloc comes first because
      // it is itself a std::exception.
      try {
        answer = handle(r);
      } catch (const std::bad_alloc&) {
        answer = error_answer(id_, r.id, E_OUTOFMEMORY, utf8(script::generic_description(E_OUTOFMEMORY)));
      } catch (const std::exception&) {
        answer = error_answer(id_, r.id, kHostFailure, bridge_code_text(kHostFailure));
      }
      // A close gets no answer, and requests queued behind it are not handled.
      if (r.op == Op::close) {
        objects_.clear();
        identities_.clear();
        break;
      }
      // A release that succeeds is not answered; a failure such as an exception in handle() is.
      if (r.op != Op::release || !answer.value("ok", true)) out_.send(answer);
    }
    objects_.clear();
    identities_.clear();
    SetCurrentRequester({});
    // Set as the last step: once serve() sees it, joining this thread takes next to no time.
    finished_ = true;
  }

  // A discarded value stands for "no value" and leaves the field out, whereas a null value is sent
  // as null.
  json ok(const Request& r, json value) {
    json a = {{"page", id_}, {"id", r.id}, {"ok", true}};
    if (!value.is_discarded()) a["value"] = std::move(value);
    return a;
  }
  json fail(const Request& r, HRESULT code, std::string_view text = {}) {
    return error_answer(id_, r.id, code, text.empty() ? std::string_view(bridge_code_text(code)) : text);
  }
  // For failures reported by the component: its own description is passed on, with the source only
  // when there is one.
  json fail(const Request& r, const CallFailure& f) {
    json a = error_answer(id_, r.id, f.code, utf8(f.description));
    if (!f.source.empty()) a["source"] = utf8(f.source);
    return a;
  }

  // Whether the page may call: asked once per page.
  bool approve() {
    // Whatever the outcome below, one of the two flags is set, so later requests of this page are
    // settled here without a second question.
    if (approved_) return true;
    if (refused_) return false;
    // Checked ahead of the stored decision, so an earlier "allow" does not help an origin that
    // cannot be approved.
    if (!origin_can_be_approved(origin_, local_origins_allowed())) {
      refused_ = true;
      return false;
    }
    if (auto d = stored_decision(origin_)) {
      approved_ = *d == Decision::allow;
      refused_ = !approved_;
      return approved_;
    }
    const std::u16string origin16 = utf::utf8_to_utf16(origin_);
    const std::u16string text = u"网站“" + origin16 +
                                u"”请求使用证书助手访问您的证书和密钥。\n\n"
                                u"是：始终允许该网站\n否：仅允许这一次\n取消：拒绝\n\n"
                                u"The site " + origin16 +
                                u" asks to use the certificate assistant.\n"
                                u"Yes: always allow. No: allow this once. Cancel: deny.";
    // Runs on the page's thread, so other pages go on being served while the question is open.
    int answer = MessageBoxW(nullptr, text.c_str(), u"证书助手", MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDYES) {
      store_decision(origin_, Decision::allow);
      approved_ = true;
    } else if (answer == IDNO) {
      // Nothing is stored, so the approval lasts as long as this Page; another page from the same
      // origin asks again.
      approved_ = true;
    } else if (answer == IDCANCEL) {
      store_decision(origin_, Decision::deny);
      refused_ = true;
    } else {
      refused_ = true;  // the question could not be asked: nothing stored
    }
    return approved_;
  }

  json handle(const Request& r) {
    // Close and release come before approve(), so a page that is only cleaning up never raises the
    // question.
    if (r.op == Op::close) return ok(r, json::value_t::discarded);
    if (r.op == Op::release) {
      if (auto it = objects_.find(r.object); it != objects_.end()) {
        // The identity is read from the entry, so this erase must come before the entry itself is
        // removed. Releasing an unknown handle counts as success.
        identities_.erase(it->second.identity.get());
        objects_.erase(it);
      }
      return ok(r, json::value_t::discarded);
    }
    if (!approve()) return fail(r, kNotApproved);
    switch (r.op) {
      case Op::create: return create(r);
      case Op::get: return member(r, DISPATCH_PROPERTYGET);
      // Both flags are passed because obj.Name(x) in a script looks the same for a method and for
      // a property with parameters.
      case Op::call: return member(r, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
      case Op::put: return member(r, DISPATCH_PROPERTYPUT);
      case Op::items: return items(r);
      default: return fail(r, kBadMessage);
    }
  }

  // Every failure up to the hold gives the same answer, so a page cannot learn from it whether a
  // class is missing, failed to start or refused preparation.
  json create(const Request& r) {
    const std::u16string prog_id = utf::utf8_to_utf16(r.progid);
    auto cannot = [&] { return fail(r, script::failure(script::kCannotCreateObject, script::kCannotCreateObjectText)); };
    // An embedded NUL would end the name at c_str(), so the class looked up would have a shorter
    // name than the one checked here.
    if (!prog_id.starts_with(kComponentPrefix) || prog_id.find(u'\0') != std::u16string::npos) return cannot();
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(prog_id.c_str(), &clsid))) return cannot();
    com::Ptr<IUnknown> object;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.out_void());
    if (FAILED(hr) || !object) return cannot();
    // Preparation comes before hold(), so an object that refuses it never gets a handle; the local
    // reference releases it.
    if (FAILED(script::prepare_object(object.get(), kBrowserSafety, {}))) return cannot();
    json value;
    if (HRESULT h = hold(object.get(), &value); FAILED(h)) return fail(r, h);
    return ok(r, std::move(value));
  }

  // The pointer stays valid while hold() adds objects, since unordered_map does not move its
  // elements, but not beyond the release of this handle.
  Held* find(const std::string& handle) {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : &it->second;
  }

  // The page's value for an object: its handle, and the description of its
  // interface the first time the page meets that interface.
  HRESULT hold(IUnknown* object, json* out) {
    com::Ptr<IUnknown> identity;
    // By COM's identity rule, asking for IUnknown gives the same pointer whichever interface of
    // the object is at hand, so it can tell whether two references mean one object.
    object->QueryInterface(IID_IUnknown, identity.out_void());
    if (!identity) identity = com::Ptr<IUnknown>(object);
    std::string handle;
    const com::InterfaceInfo* info = nullptr;
    // An object met again keeps its handle, so the page can compare objects by handle and repeats
    // do not count towards the limit. Handles are not counted: a single release drops one, however
    // often it was given out.
    if (auto it = identities_.find(identity.get()); it != identities_.end()) {
      handle = it->second;
      info = objects_[handle].info;
    } else {
      if (objects_.size() >= kMaxObjectsPerPage) return kTooManyPages;
      Held h;
      h.identity = identity;
      h.unknown = com::Ptr<IUnknown>(object);
      object->QueryInterface(IID_IDispatch, h.dispatch.out_void());
      if (h.dispatch) h.info = com::describe(h.dispatch.get());
      info = h.info;
      // The handle is made before either map changes, so a failure to get random bytes leaves both
      // as they were.
      handle = random_handle();
      identities_[identity.get()] = handle;
      objects_.emplace(handle, std::move(h));
    }
    json v = {{"$object", handle}};
    if (info && info->name) {
      v["interface"] = info->name;
      v["callable"] = script::has_member(info, DISPID_VALUE);
      // insert() reports true only for a new name, so the description goes out once per page and
      // interface.
      if (described_.insert(info->name).second) v["description"] = describe_interface(*info);
    }
    *out = std::move(v);
    return S_OK;
  }

  // An empty CallFailure means success. Arrays and objects other than the three marked forms below
  // end in the type mismatch at the bottom.
  CallFailure to_variant(const json& j, com::Variant* out) {
    switch (j.type()) {
      case json::value_t::null: *out = com::Variant::null(); return {};
      case json::value_t::boolean: *out = com::Variant::from_bool(j.get<bool>()); return {};
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float: {
        double d = j.get<double>();
        // Whole numbers in the 32-bit range become a long, however they were written: 3 and 3.0
        // both give the long 3, while 2.5 and 2147483648 are passed as doubles.
        if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0)
          *out = com::Variant::from_long(static_cast<LONG>(d));
        else
          *out = com::Variant::from_double(d);
        return {};
      }
      case json::value_t::string:
        *out = com::Variant::from_string(utf::utf8_to_utf16(j.get_ref<const std::string&>()));
        // A string that could not be allocated shows only in the variant's type.
        if (out->vt() != VT_BSTR) return script::failure(E_OUTOFMEMORY);
        return {};
      case json::value_t::object: {
        // The marker must be the only key, so the fuller form that hold() sends, with "interface"
        // and the rest, is not accepted back. The handle is looked up among this page's objects
        // alone.
        if (auto it = j.find("$object"); it != j.end() && it->is_string() && j.size() == 1) {
          Held* h = find(it->get_ref<const std::string&>());
          if (!h) return script::failure(kUnknownObject, utf::utf8_to_utf16(bridge_code_text(kUnknownObject)));
          *out = h->dispatch ? com::Variant::from_dispatch(h->dispatch.get())
                             : com::Variant::from_unknown(h->unknown.get());
          return {};
        }
        if (auto it = j.find("$date"); it != j.end() && it->is_number() && j.size() == 1) {
          auto d = script::local_date_from_epoch_ms(it->get<double>());
          if (!d) return script::failure(DISP_E_OVERFLOW);
          *out = com::Variant::from_date(*d);
          return {};
        }
        // Automation marks an omitted optional argument with this error code. The value beside
        // "$missing" is not looked at.
        if (auto it = j.find("$missing"); it != j.end() && j.size() == 1) {
          out->clear();
          out->get()->vt = VT_ERROR;
          out->get()->scode = DISP_E_PARAMNOTFOUND;
          return {};
        }
        break;
      }
      default: break;
    }
    return script::failure(kBadMessage, u"Type mismatch: the value cannot be passed to the component");
  }

  // Types without a case, arrays and currency among them, fail with DISP_E_BADVARTYPE. Empty is
  // sent as an object of its own so that the page can tell it from null.
  HRESULT to_json(const VARIANT& given, json* out) {
    VARIANT v = com::dereference(given);
    switch (v.vt) {
      case VT_EMPTY: *out = json::object({{"$empty", true}}); return S_OK;
      case VT_NULL: *out = nullptr; return S_OK;
      case VT_I1: *out = v.cVal; return S_OK;
      case VT_UI1: *out = v.bVal; return S_OK;
      case VT_I2: *out = v.iVal; return S_OK;
      case VT_UI2: *out = v.uiVal; return S_OK;
      case VT_I4: *out = v.lVal; return S_OK;
      case VT_UI4: *out = v.ulVal; return S_OK;
      case VT_INT: *out = v.intVal; return S_OK;
      case VT_UINT: *out = v.uintVal; return S_OK;
      case VT_R4: *out = v.fltVal; return S_OK;
      case VT_R8: *out = v.dblVal; return S_OK;
      case VT_BOOL: *out = v.boolVal != 0; return S_OK;
      case VT_ERROR:
        if (v.scode == DISP_E_PARAMNOTFOUND) *out = json::object({{"$empty", true}});
        else *out = static_cast<std::int32_t>(v.scode);
        return S_OK;
      // The length comes from SysStringLen, so text after an embedded NUL is kept; a null BSTR is
      // an empty string.
      case VT_BSTR:
        *out = utf8(std::u16string_view(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal)));
        return S_OK;
      case VT_DATE: {
        auto ms = script::epoch_ms_from_local_date(v.date);
        if (!ms) return DISP_E_OVERFLOW;
        *out = json::object({{"$date", *ms}});
        return S_OK;
      }
      case VT_DISPATCH:
      case VT_UNKNOWN:
        // Both types can be read through punkVal, because the union's pointers share storage and
        // IDispatch derives from IUnknown.
        if (!v.punkVal) {
          *out = nullptr;
          return S_OK;
        }
        return hold(v.punkVal, out);
      default: return DISP_E_BADVARTYPE;
    }
  }

  json value_answer(const Request& r, const VARIANT& value, const FileChoices* files) {
    json out;
    HRESULT hr = to_json(value, &out);
    if (FAILED(hr)) return fail(r, script::failure(hr));
    // The component was given a temporary path to write to; if it returns that path, the page sees
    // the chosen name instead.
    if (files && out.is_string()) out = utf8(files->public_path(utf::utf8_to_utf16(out.get<std::string>())));
    return ok(r, std::move(out));
  }

  // Everything that can fail without side effects on the component's member comes first: the
  // handle, the name and the arguments. Only then is the user asked for files, and the call is
  // made last.
  json member(const Request& r, WORD flags) {
    Held* h = find(r.object);
    if (!h) return fail(r, kUnknownObject);
    if (!h->dispatch) return fail(r, script::failure(DISP_E_MEMBERNOTFOUND));
    DISPID id;
    if (!script::resolve_member(h->dispatch.get(), utf::utf8_to_utf16(r.name), &id))
      return fail(r, script::failure(DISP_E_UNKNOWNNAME));
    std::vector<com::Variant> args;
    // A put is turned into a list of one argument, so both kinds share the conversion below. A
    // value that is itself an array stays one argument and is refused there.
    const json& given = flags == DISPATCH_PROPERTYPUT ? json::array({r.value}) : r.args;
    args.resize(given.size());
    for (std::size_t i = 0; i < given.size(); ++i)
      if (CallFailure f = to_variant(given[i], &args[i])) return fail(r, f);
    // Members that read or write files take the user's choice.
    FileChoices files;
    std::vector<FileArgument> file_args;
    if (h->info && flags != DISPATCH_PROPERTYPUT) {
      const com::InterfaceInfo* owner = nullptr;
      // The member may be declared in a base interface, so the file rules are looked up under the
      // interface that owns it, not the object's own.
      const com::MemberInfo* m = com::find_member(*h->info, id, com::MemberKind::method, &owner);
      if (m && owner) file_args = file_arguments(owner->name, m->name);
    }
    if (!file_args.empty()) {
      std::string why;
      // Must follow the conversion and precede the call: it replaces the page's proposed names in
      // args with the paths the user chose.
      HRESULT hr = files.choose(origin_, file_args, args, &why);
      if (FAILED(hr)) return fail(r, hr, std::string(bridge_code_text(hr)) + ": " + why);
    }
    com::Ptr<IDispatch> object = h->dispatch;  // the call may release the page's references
    CallResult result = script::invoke_member(object.get(), id, flags, args);
    args.clear();
    if (result.failed) return fail(r, result.failed);
    json answer = value_answer(r, *result.value, &files);
    if (!file_args.empty()) {
      // A member that reports false wrote nothing worth keeping.
      VARIANT v = com::dereference(*result.value);
      std::string why;
      // Only a boolean false holds the commit back; any other result, even an empty one, puts the
      // files in place. Files not committed are removed when files goes out of scope.
      if (!(v.vt == VT_BOOL && v.boolVal == 0) && !files.commit(&why))
        return fail(r, kFileRefused, std::string(bridge_code_text(kFileRefused)) + ": " + why);
    }
    // A put has no result, so a successful answer carries only "ok".
    if (flags == DISPATCH_PROPERTYPUT) answer.erase("value");
    return answer;
  }

  json items(const Request& r) {
    Held* h = find(r.object);
    if (!h) return fail(r, kUnknownObject);
    com::Ptr<IEnumVARIANT> items;
    // The object may be an enumerator itself; only otherwise is it asked for one through the
    // standard DISPID_NEWENUM member.
    h->unknown->QueryInterface(IID_IEnumVARIANT, items.out_void());
    if (!items) {
      if (!h->dispatch) return fail(r, script::failure(DISP_E_TYPEMISMATCH));
      com::Ptr<IDispatch> object = h->dispatch;
      CallResult e = script::invoke_member(object.get(), DISPID_NEWENUM, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {});
      if (e.failed) return fail(r, e.failed);
      VARIANT v = com::dereference(*e.value);
      // Any result other than an object leaves source null, which ends in E_NOINTERFACE.
      IUnknown* source = (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) ? v.punkVal : nullptr;
      if (source) source->QueryInterface(IID_IEnumVARIANT, items.out_void());
      if (!items) return fail(r, script::failure(E_NOINTERFACE));
    }
    json list = json::array();
    for (std::size_t n = 0; n < kMaxItems; ++n) {
      com::Variant item;
      ULONG fetched = 0;
      HRESULT hr = items->Next(1, item.out(), &fetched);
      if (FAILED(hr)) return fail(r, script::failure(hr));
      // S_FALSE is the normal end of an enumeration. A failing Next() or an item that cannot be
      // converted fails the whole request instead of returning part of the list.
      if (hr != S_OK || fetched != 1) break;
      json value;
      if (HRESULT c = to_json(*item, &value); FAILED(c)) return fail(r, script::failure(c));
      list.push_back(std::move(value));
    }
    return ok(r, std::move(list));
  }

  const std::string id_;
  const std::string origin_;
  Output& out_;
  ChunkAssembler chunks_;  // the reader's
  std::thread worker_;
  // Guards queue_ and closing_, the two fields that both threads change or read.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool closing_ = false;
  // Atomic because the reading thread polls it without taking mutex_.
  std::atomic<bool> finished_{false};
  // The page thread's own.
  bool approved_ = false;
  bool refused_ = false;
  // Handles to objects. Each entry has a counterpart in identities_ that leads from the object
  // back to its handle, so the two must change together.
  std::unordered_map<std::string, Held> objects_;
  std::unordered_map<const void*, std::string> identities_;
  std::set<std::string> described_;
};

}  // namespace

// hold() calls this only for an interface that has a name.
json describe_interface(const com::InterfaceInfo& info) {
  json members = json::array();
  describe_members(info, members);
  return {{"name", info.name}, {"members", std::move(members)}};
}

int serve(const ServerOptions& options) {
  // Declared before the pages so that it is destroyed after them: each page's thread writes to it
  // through a reference until it is joined.
  Output out(options.out_fd);
  // Pages by the id the requests name. Only this thread touches the map and the list below, so
  // neither has a lock.
  std::map<std::string, std::unique_ptr<Page>> pages;
  std::vector<std::unique_ptr<Page>> closing;  // closed pages whose threads still run
  auto refuse = [&](const json& page, const json& id, HRESULT code, const std::string& why) {
    // Sent straight from the reading thread, so a refusal can arrive before the answers to
    // requests the page queued earlier.
    out.send(error_answer(page, id, code, std::string(bridge_code_text(code)) + (why.empty() ? "" : ": " + why)));
  };
  // A request for a page (made on its first request).
  auto route = [&](Request r) {
    auto it = pages.find(r.page);
    // A page keeps the origin of its first request; otherwise an approval given to one origin
    // could be used under another.
    if (it != pages.end() && it->second->origin() != r.origin)
      return refuse(r.page, r.id, kBadMessage, "the page's origin changed");
    if (r.op == Op::close) {
      // A close for an unknown page is ignored and does not create one.
      if (it != pages.end()) {
        // The page's thread releases its objects after what it still has
        // to do (a question may be open): the others are served meanwhile.
        it->second->post(std::move(r));
        // Destroying the page here would join its thread and stop the reading. Once it is moved
        // out, its id is free, and a later request under that id starts a new page that has
        // neither objects nor an approval.
        closing.push_back(std::move(it->second));
        pages.erase(it);
      }
      return;
    }
    if (it == pages.end()) {
      if (pages.size() >= kMaxPages) return refuse(r.page, r.id, kTooManyPages, "");
      it = pages.emplace(r.page, std::make_unique<Page>(r.page, r.origin, out)).first;
    }
    it->second->post(std::move(r));
  };

  // One frame: a failure (an allocation) fails the frame, not the host.
  // page and id are the request's as soon as they are read, so that such a
  // failure is answered to the call that made it.
  auto one = [&](Frame& f, json& page, json& id) {
    if (f.status == FrameStatus::too_large) {
      // The body was skipped unread, so the answer can name neither page nor request.
      refuse(nullptr, nullptr, kTooLarge, "a message of " + std::to_string(f.length) + " bytes");
      return;
    }
    // Thrown so that the loop's handler gives the same out-of-memory answer as for an allocation
    // that fails in here.
    if (f.status == FrameStatus::no_memory) throw std::bad_alloc();
    std::string why;
    json shallow;
    auto message = parse_message(f.text, &why, &shallow);
    f.text.clear();
    std::optional<Request> r;
    if (message) {
      r = read_request(*message, &why, &page, &id);
    } else if (shallow.is_object()) {
      std::string ignored;
      // Run only for the page and id it extracts. Its own reason is thrown away so that why still
      // says the message nests too deeply.
      read_request(shallow, &ignored, &page, &id);
    }
    if (!r) {
      refuse(page, id, kBadMessage, why);
      return;
    }
    if (r->op == Op::chunk) {
      // The assembler belongs to a page, so a first chunk creates the page just as an ordinary
      // request would.
      auto it = pages.find(r->page);
      if (it == pages.end()) {
        if (pages.size() >= kMaxPages) {
          refuse(page, id, kTooManyPages, "");
          return;
        }
        it = pages.emplace(r->page, std::make_unique<Page>(r->page, r->origin, out)).first;
      }
      if (it->second->origin() != r->origin) {
        refuse(page, id, kBadMessage, "the page's origin changed");
        return;
      }
      auto whole = it->second->chunks().add(r->id, r->index, r->count, r->data, &why);
      if (!whole) {
        // An empty why means the piece was taken and more are to come; the page hears nothing
        // until the request is complete.
        if (!why.empty()) refuse(page, id, kTooLarge, why);
        return;
      }
      auto inner = parse_message(*whole, &why);
      whole->clear();
      std::optional<Request> full;
      if (inner) full = read_request(*inner, &why, &page, &id);
      // The joined request must name the same page, origin and number as the chunk that completed
      // it, and must not be a chunk again. The refusal goes to the outer message's page, since the
      // inner one may name another.
      if (!full || full->op == Op::chunk || full->page != r->page || full->origin != r->origin || full->id != r->id) {
        refuse(r->page, r->id, kBadMessage, why.empty() ? "the chunks make no request of this page" : why);
        return;
      }
      route(std::move(*full));
      return;
    }
    route(std::move(*r));
  };

  for (;;) {
    Frame f = read_frame(options.in_fd);
    // Both mean that no further frame can be read, so the host shuts down.
    if (f.status == FrameStatus::end || f.status == FrameStatus::truncated) break;
    // Declared outside the try block so that the handlers can still address the request being read
    // when the failure came.
    json page, id;
    try {
      one(f, page, id);
    } catch (const std::bad_alloc&) {
      out.send(error_answer(page, id, E_OUTOFMEMORY, utf8(script::generic_description(E_OUTOFMEMORY))));
    } catch (const std::exception&) {
      refuse(page, id, kHostFailure, "");
    }
    // Finished pages are collected after each frame; destroying one joins a thread that has
    // already done its work.
    std::erase_if(closing, [](const std::unique_ptr<Page>& p) { return p->finished(); });
  }
  // Each destructor waits for its page's queue to be worked off, one page after another, so
  // requests received before the end of input are still handled.
  pages.clear();  // each page's thread releases its objects
  closing.clear();
  return 0;
}

}  // namespace zenq::bridge
