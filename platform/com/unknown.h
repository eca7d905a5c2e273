// The base of every automation object: IUnknown (reference counting and
// interface queries), a smart pointer that owns one reference, and the
// reference-counted object root with aggregation support that the system's
// classes derive from.
//
// Writing a class:
//
//   class Widget final : public com::Object<IWidget, ISupportErrorInfo> {
//    public:
//     explicit Widget(IUnknown* outer = nullptr) : Object(outer) {}
//    protected:
//     void* find_interface(REFIID iid) override {
//       if (iid == IID_IDispatch || iid == IWidget::iid) return static_cast<IWidget*>(this);
//       if (iid == ISupportErrorInfo::iid) return static_cast<ISupportErrorInfo*>(this);
//       return nullptr;
//     }
//   };
//
// find_interface names every interface the class answers (IUnknown is
// answered by the root). Objects are created with com::make_object (plain) or
// com::create_instance (plain or aggregated, as a class factory does) and die
// when their last reference is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/guid.h"
#include "platform/types.h"

struct IUnknown {
  static constexpr IID iid = com::make_guid("00000000-0000-0000-C000-000000000046");
  // On success *out holds the interface with one added reference; otherwise
  // *out is null and the result is E_NOINTERFACE (E_POINTER without out).
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects are destroyed through Release only
};
inline constexpr IID IID_IUnknown = IUnknown::iid;

namespace com {

// Owns one reference to an interface (or to a concrete object class).
template <class T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullptr_t) {}
  // Takes an added reference of its own.
  explicit Ptr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  // Takes over a reference the caller already owns.
  static Ptr adopt(T* p) {
    Ptr r;
    r.p_ = p;
    return r;
  }
  Ptr(const Ptr& o) : Ptr(o.p_) {}
  Ptr(Ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(const Ptr<U>& o) : Ptr(static_cast<T*>(o.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(Ptr<U>&& o) noexcept : p_(o.detach()) {}
  Ptr& operator=(Ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ptr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void reset() {
    T* p = p_;
    p_ = nullptr;
    if (p) p->Release();
  }
  // Gives up the reference without releasing it.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // An added reference for an out parameter.
  T* copy() const {
    if (p_) p_->AddRef();
    return p_;
  }
  // Releases the current reference and exposes the slot to an out parameter.
  T** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }

  // Queries the interface U (which names its identifier as U::iid).
  template <class U>
  Ptr<U> query() const {
    Ptr<U> r;
    if (p_) p_->QueryInterface(U::iid, r.out_void());
    return r;
  }

  friend bool operator==(const Ptr& a, const Ptr& b) { return a.p_ == b.p_; }
  friend bool operator==(const Ptr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Two interface pointers name the same object when their IUnknown answers agree.
bool same_object(IUnknown* a, IUnknown* b);

// The reference count and the identity of an object, plain or aggregated.
// An aggregated object forwards the IUnknown calls of its interfaces to the
// outer object (the controlling unknown) and gives the outer object a separate
// non-delegating IUnknown (inner_unknown) that owns its lifetime.
class ObjectRoot {
 public:
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  // The non-delegating unknown: the object's identity when it is not
  // aggregated, and what the outer object holds when it is.
  IUnknown* inner_unknown() { return &inner_; }
  // The unknown that the object's interfaces delegate to.
  IUnknown* controlling_unknown() const { return outer_; }
  bool aggregated() const { return outer_ != &inner_; }

 protected:
  explicit ObjectRoot(IUnknown* outer = nullptr) : outer_(outer ? outer : &inner_) {}
  virtual ~ObjectRoot() = default;

  // The interface pointer for iid, without an added reference, or null.
  // IUnknown itself is answered by the root.
  virtual void* find_interface(REFIID iid) = 0;

  HRESULT delegating_query(REFIID iid, void** out) { return outer_->QueryInterface(iid, out); }
  ULONG delegating_add_ref() { return outer_->AddRef(); }
  ULONG delegating_release() { return outer_->Release(); }

 private:
  struct NonDelegating final : IUnknown {
    explicit NonDelegating(ObjectRoot* r) : root(r) {}
    HRESULT QueryInterface(REFIID iid, void** out) override { return root->inner_query(iid, out); }
    ULONG AddRef() override { return ++root->refs_; }
    ULONG Release() override {
      ULONG n = --root->refs_;
      if (n == 0) delete root;
      return n;
    }
    ObjectRoot* root;
  };
  HRESULT inner_query(REFIID iid, void** out);

  NonDelegating inner_{this};
  IUnknown* outer_;
  std::atomic<ULONG> refs_{0};
};

// An object implementing the given interfaces; the single IUnknown
// implementation below serves all of them.
template <class... Interfaces>
class Object : public ObjectRoot, public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) final { return delegating_query(iid, out); }
  ULONG AddRef() final { return delegating_add_ref(); }
  ULONG Release() final { return delegating_release(); }

 protected:
  explicit Object(IUnknown* outer = nullptr) : ObjectRoot(outer) {}
};

// A new plain object with one reference owned by the result; empty when
// memory runs out.
template <class T, class... Args>
Ptr<T> make_object(Args&&... args) {
  T* p = new (std::nothrow) T(std::forward<Args>(args)...);
  return Ptr<T>(p);
}

// What a class factory does: a new object, aggregated when outer is given
// (then only IUnknown may be asked for), answered for iid. T is constructed
// from (outer, args...).
template <class T, class... Args>
HRESULT create_instance(IUnknown* outer, REFIID iid, void** out, Args&&... args) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  T* p = new (std::nothrow) T(outer, std::forward<Args>(args)...);
  if (!p) return E_OUTOFMEMORY;
  IUnknown* inner = p->inner_unknown();
  inner->AddRef();
  HRESULT hr = inner->QueryInterface(iid, out);
  inner->Release();  // destroys the object when the query failed
  return hr;
}

}  // namespace com
