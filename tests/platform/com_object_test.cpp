// Reference counting, interface queries, aggregation, class objects, the
// class registry, error records and the variant enumerator.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/class_factory.h"
#include "platform/com/enum_variant.h"
#include "platform/com/error_info.h"
#include "platform/com/memory.h"
#include "platform/com/registry.h"

namespace {

// IAlpha and IBeta derive separately from IUnknown, so an object with both holds two IUnknown
// bases at different addresses. This is why the identity checks below compare objects and not
// pointers.
struct IAlpha : IUnknown {
  static constexpr IID iid = com::make_guid("6B1E0A10-2F43-4C55-9A01-0000000000C1");
  virtual int alpha() = 0;
};
struct IBeta : IUnknown {
  static constexpr IID iid = com::make_guid("6B1E0A10-2F43-4C55-9A01-0000000000C2");
  virtual int beta() = 0;
};

// Counts the living Inner and Outer objects. The tests expect exact values, so each one must
// release everything before it ends.
int g_alive = 0;

class Inner final : public com::Object<IAlpha, IBeta> {
 public:
  // With a null outer the object stands alone. Otherwise the base class passes references and
  // queries on its interfaces to the outer object.
  explicit Inner(IUnknown* outer = nullptr) : Object(outer) { ++g_alive; }
  ~Inner() override { --g_alive; }
  int alpha() override { return 1; }
  int beta() override { return 2; }

 protected:
  // Each id needs its own cast, because the two bases lie at different addresses and the void
  // pointer loses the type. A null result becomes E_NOINTERFACE for the caller.
  void* find_interface(REFIID iid) override {
    if (iid == IAlpha::iid) return static_cast<IAlpha*>(this);
    if (iid == IBeta::iid) return static_cast<IBeta*>(this);
    return nullptr;
  }
};

struct IGamma : IUnknown {
  static constexpr IID iid = com::make_guid("6B1E0A10-2F43-4C55-9A01-0000000000C3");
};

// An outer object that aggregates Inner and exposes its IAlpha as its own.
class Outer final : public com::Object<IGamma> {
 public:
  Outer() {
    ++g_alive;
    // An aggregated object may be asked only for IUnknown when it is created. The pointer kept
    // here is the inner object's own IUnknown, which does not count on the outer object, so the
    // two do not keep each other alive.
    EXPECT_EQ(com::create_instance<Inner>(this, IID_IUnknown, inner_.out_void()), S_OK);
  }
  ~Outer() override { --g_alive; }

 protected:
  void* find_interface(REFIID iid) override {
    if (iid == IGamma::iid) return static_cast<IGamma*>(this);
    if (iid == IAlpha::iid) {
      void* p = nullptr;
      // The inner object's interfaces add their references to us.
      if (SUCCEEDED(inner_->QueryInterface(iid, &p))) {
        // The query added a reference to this outer object. The pointer is returned without one,
        // like the others in this method, so the extra reference is dropped here. Without this,
        // each query for IAlpha would leak one reference and the aggregate would never be
        // destroyed.
        static_cast<IUnknown*>(p)->Release();
        return p;
      }
    }
    // IBeta ends up here although Inner implements it, because the outer object chooses what it
    // exposes.
    return nullptr;
  }

 private:
  // Holds the only reference to the inner object, which is therefore destroyed together with the
  // outer one.
  com::Ptr<IUnknown> inner_;
};

TEST(ComObject, ReferenceCountsAndQueries) {
  {
    auto obj = com::make_object<Inner>();
    ASSERT_TRUE(obj);
    EXPECT_EQ(g_alive, 1);
    com::Ptr<IBeta> beta = obj.query<IBeta>();
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->beta(), 2);
    // The cast picks one of the two IUnknown bases, as a direct conversion from Inner would be
    // ambiguous.
    EXPECT_TRUE(com::same_object(beta.get(), static_cast<IAlpha*>(obj.get())));
    EXPECT_FALSE(obj.query<IGamma>());
    // Starts as a non-null marker, so the check below shows that a failed query writes null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->QueryInterface(IGamma::iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(obj->QueryInterface(IGamma::iid, nullptr), E_POINTER);
  }
  // Both obj and beta held references, and leaving the block released them.
  EXPECT_EQ(g_alive, 0);

  // A failed creation query leaves nothing alive.
  void* out = nullptr;
  // The object is created before the query fails, so the count below shows that it is destroyed
  // again.
  EXPECT_EQ(com::create_instance<Inner>(nullptr, IGamma::iid, &out), E_NOINTERFACE);
  EXPECT_EQ(g_alive, 0);
}

TEST(ComObject, AggregatedObjectsDelegateToTheOuterObject) {
  {
    auto outer = com::make_object<Outer>();
    // Creating the outer object also creates the inner one, and both are counted.
    EXPECT_EQ(g_alive, 2);
    com::Ptr<IAlpha> alpha = outer.query<IAlpha>();
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->alpha(), 1);
    // The identity and every query through the inner interface are the outer's.
    EXPECT_TRUE(com::same_object(alpha.get(), static_cast<IGamma*>(outer.get())));
    // Inner knows nothing of IGamma, so this succeeds only because the query goes to the outer
    // object.
    EXPECT_TRUE(alpha.query<IGamma>());
    EXPECT_FALSE(alpha.query<IBeta>());  // not exposed by the outer object
    outer.reset();
    EXPECT_EQ(g_alive, 2);  // alpha keeps the whole aggregate alive
  }
  EXPECT_EQ(g_alive, 0);

  // Aggregation may only ask for IUnknown.
  auto outer = com::make_object<Outer>();
  void* out = nullptr;
  EXPECT_EQ(com::create_instance<Inner>(static_cast<IGamma*>(outer.get()), IAlpha::iid, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
}

TEST(ComGuid, TextFormAndComparison) {
  constexpr GUID g = com::make_guid("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(com::to_string(g), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  GUID parsed{};
  EXPECT_TRUE(com::parse_guid("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", &parsed));
  EXPECT_EQ(parsed, g);
  // The rejected forms are an empty text, a missing closing brace, a digit that is not
  // hexadecimal, a text of the right length with a dash out of place, and one brace too many.
  for (const char* bad : {"", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG",
                          "0A1B2C3D4E5F-6071-8293-A4B5C6D7E8F9-", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}}"})
    EXPECT_FALSE(com::parse_guid(bad, &parsed)) << bad;
  EXPECT_LT(com::make_guid("00000000-0000-0000-0000-000000000001"),
            com::make_guid("00000000-0000-0000-0000-000000000002"));

  OLECHAR text[39];
  // The text form has 38 characters, and the terminator makes 39. A buffer of 38 is refused with
  // 0, and the successful call returns 39, terminator included.
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
  ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
  CLSID back{};
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, g);
  // Unlike parse_guid, this function requires the braces.
  EXPECT_EQ(CLSIDFromString(u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", &back), CO_E_CLASSSTRING);
}

TEST(ComErrorInfo, RecordsArePerThreadAndTakenOnRead) {
  com::Ptr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.out()), S_OK);
  create->SetDescription(u"描述");
  create->SetGUID(IAlpha::iid);
  // The serial changes when a record is set, so comparing it before and after a call tells a new
  // record from one that was already there.
  std::uint64_t before = com::error_info_serial();
  ASSERT_EQ(SetErrorInfo(0, create.query<IErrorInfo>().get()), S_OK);
  EXPECT_NE(com::error_info_serial(), before);

  // The record is current on the main thread only. Joining at once finishes this check before the
  // main thread takes the record.
  std::thread([] {
    com::Ptr<IErrorInfo> none;
    EXPECT_EQ(GetErrorInfo(0, none.out()), S_FALSE);
    EXPECT_FALSE(none);
  }).join();

  com::Ptr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.out()), S_OK);
  // The marker proves that GetSource writes null for a field that was never set, and the 7 used
  // for the help context below serves the same purpose.
  BSTR desc = nullptr, source = reinterpret_cast<BSTR>(1);
  info->GetDescription(&desc);
  info->GetSource(&source);
  EXPECT_EQ(std::u16string(desc), u"描述");
  EXPECT_EQ(source, nullptr);  // never set
  SysFreeString(desc);
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, IAlpha::iid);
  DWORD ctx = 7;
  info->GetHelpContext(&ctx);
  EXPECT_EQ(ctx, 0u);
  EXPECT_EQ(GetErrorInfo(0, info.out()), S_FALSE);  // taken
}

// Makes a new factory for Inner on each call. The query gives the caller a reference and the local
// one is dropped on return, so a factory that lacks the requested interface is destroyed at once.
HRESULT widget_class_object(REFCLSID, REFIID iid, void** out) {
  auto factory = com::make_object<com::ClassFactory>(&com::creator_of<Inner>);
  if (!factory) return E_OUTOFMEMORY;
  return factory->QueryInterface(iid, out);
}

TEST(ComRegistry, IdentifiersAndCreation) {
  constexpr CLSID clsid = com::make_guid("6B1E0A10-2F43-4C55-9A01-0000000000D1");
  // The registry is shared by the whole process, so the former one is kept and put back at the end
  // of the test.
  auto previous = com::set_class_registry(std::shared_ptr<com::ClassRegistry>(com::make_memory_class_registry()));
  com::ClassEntry entry;
  entry.clsid = clsid;
  entry.prog_id = u"Test.Thing.1";
  entry.version_independent_prog_id = u"Test.Thing";
  entry.get_class_object = &widget_class_object;
  ASSERT_EQ(com::class_registry()->register_class(entry), S_OK);

  LPOLESTR prog = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(clsid, &prog), S_OK);
  // The versioned name is returned, not the version-independent one. The caller frees it with
  // CoTaskMemFree.
  EXPECT_EQ(std::u16string(prog), u"Test.Thing.1");
  CoTaskMemFree(prog);
  CLSID found{};
  // Both registered names lead to the same class, and the second is found although its case
  // differs.
  for (const char16_t* name : {u"Test.Thing", u"test.thing.1"}) {
    ASSERT_EQ(CLSIDFromProgID(name, &found), S_OK);
    EXPECT_EQ(found, clsid);
  }
  EXPECT_EQ(CLSIDFromProgID(u"Test.Other", &found), CO_E_CLASSSTRING);

  com::Ptr<IBeta> beta;
  // Creation runs from the registry entry through widget_class_object and its factory to a new
  // Inner, which is then asked for IBeta.
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IBeta::iid, beta.out_void()), S_OK);
  EXPECT_EQ(beta->beta(), 2);
  beta.reset();
  EXPECT_EQ(g_alive, 0);

  ASSERT_EQ(com::class_registry()->unregister_class(clsid), S_OK);
  EXPECT_EQ(ProgIDFromCLSID(clsid, &prog), REGDB_E_CLASSNOTREG);
  // After the free above, prog still holds an old address, so the failed call has to overwrite it
  // with null.
  EXPECT_EQ(prog, nullptr);
  EXPECT_EQ(CLSIDFromProgID(u"Test.Thing", &found), CO_E_CLASSSTRING);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IBeta::iid, beta.out_void()), REGDB_E_CLASSNOTREG);
  com::set_class_registry(previous);
}

// Serves as both the counted COM object and the source that the enumerator reads from. The values
// are public so that the test can change them during a walk.
class Numbers final : public com::Object<IAlpha>, public com::VariantSource {
 public:
  std::vector<LONG> values;
  int alpha() override { return 0; }
  ULONG variant_count() const override { return static_cast<ULONG>(values.size()); }
  // The index is used without a range check, so the caller has to keep it below variant_count().
  HRESULT copy_variant(ULONG index, VARIANT* out) const override {
    if (values[index] < 0) return E_OUTOFMEMORY;  // stands for a copy that fails
    out->vt = VT_I4;
    out->lVal = values[index];
    return S_OK;
  }

 protected:
  void* find_interface(REFIID iid) override { return iid == IAlpha::iid ? static_cast<IAlpha*>(this) : nullptr; }
};

TEST(ComEnumVariant, WalksTheCurrentMembers) {
  auto numbers = com::make_object<Numbers>();
  numbers->values = {1, 2, 3};
  // The same object is passed twice: as the owner that is kept alive, and as the source that is
  // asked for values.
  auto e = com::make_variant_enumerator(static_cast<IAlpha*>(numbers.get()), numbers.get());
  ASSERT_TRUE(e);

  VARIANT items[4];
  ULONG fetched = 9;
  ASSERT_EQ(e->Next(2, items, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(items[0].lVal, 1);
  EXPECT_EQ(items[1].lVal, 2);
  com::Ptr<IEnumVARIANT> clone;
  // The clone starts at the current position, 2, and moves independently from then on.
  ASSERT_EQ(e->Clone(clone.out()), S_OK);

  numbers->values.push_back(4);  // seen by enumerators already made
  // Two of the four requested values remain, 3 and the newly added 4, so the call fills two items
  // and returns S_FALSE.
  ASSERT_EQ(e->Next(4, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(items[1].lVal, 4);
  // The count pointer may be null when one item is requested, but not when more are, as the next
  // line checks.
  EXPECT_EQ(e->Next(1, items, nullptr), S_FALSE);
  EXPECT_EQ(e->Next(2, items, nullptr), E_POINTER);
  EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);

  ASSERT_EQ(clone->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(items[0].lVal, 3);
  // The clone stands at position 3 of 4, so one skip reaches the end and the next has nothing left
  // to pass.
  EXPECT_EQ(clone->Skip(1), S_OK);
  EXPECT_EQ(clone->Skip(1), S_FALSE);
  ASSERT_EQ(clone->Reset(), S_OK);
  ASSERT_EQ(clone->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(items[0].lVal, 1);

  // A failing copy clears what this call copied and returns the failure.
  numbers->values = {5, -1};
  ASSERT_EQ(clone->Reset(), S_OK);
  // Sets a type other than VT_EMPTY, so the last check shows that the item was really cleared. The
  // first copy, 5, succeeds before -1 fails, and fetched still ends at 0.
  items[0].vt = VT_I4;
  EXPECT_EQ(clone->Next(2, items, &fetched), E_OUTOFMEMORY);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(items[0].vt, VT_EMPTY);

  // The enumerators keep their collection alive.
  numbers.reset();
  // The position was past the end of the shortened list, so the walk has to restart before the 5
  // can be read.
  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(items[0].lVal, 5);
}

}  // namespace
