/*
 * Tests the owning array through KesArray<Counted>. Counted's static counter rises in each
 * constructor and falls in its destructor, so exact counts show that copies are made on add and
 * freed on removal, assignment and destruction. The tests also check the element-listing and base
 * descriptions and a KesValue round trip.
 */
#include <gtest/gtest.h>

#include "KesArray.h"
#include "KesString.h"
#include "KesValue.h"

namespace kes {
namespace {

// Counts live instances to prove that the array deletes exactly what it owns.
class Counted : public KesObject {
 public:
  explicit Counted(int value) : value(value) { ++live; }
  // A copy counts as a new live instance, which is how the array's CopyObj() copies show up in
  // live.
  Counted(const Counted& other) : KesObject(other), value(other.value) { ++live; }
  ~Counted() override { --live; }
  KesObject* CopyObj() const override { return new Counted(*this); }

  int value;
  // Shared by all instances; the final check expects every path to bring it back to 0.
  static inline int live = 0;
};

// Collects element values in order so whole array contents can be compared at once.
std::vector<int> values(const KesArray<Counted>& a) {
  std::vector<int> out;
  for (int i = 0; i < a.GetCount(); ++i) {
    out.push_back(a[i].value);
  }
  return out;
}

TEST(KesObjArrayTest, OwnsCopiesAndDeletesThemOnEveryPath) {
  {
    KesArray<Counted> a;
    Counted one(1);
    a.Add(one);
    a.Add(Counted(2));
    one.value = 99;  // the array holds its own copy
    EXPECT_EQ(values(a), (std::vector<int>{1, 2}));
    // The count is |one| plus the array's two copies; the temporary Counted(2) is already
    // destroyed.
    EXPECT_EQ(Counted::live, 3);

    a.InsertAt(Counted(7), 1, 2);
    EXPECT_EQ(values(a), (std::vector<int>{1, 7, 7, 2}));
    a.InsertAt(Counted(8), 4, 1);  // at the count: nothing
    a.InsertAt(Counted(8), 0, 0);  // count below 1: nothing
    EXPECT_EQ(a.GetCount(), 4);

    KesArray<Counted> b(a);
    // The array is added to itself, which exercises the aliasing path in ObjAddArray.
    b.AddArray(b);  // adding an array to itself doubles it
    EXPECT_EQ(values(b), (std::vector<int>{1, 7, 7, 2, 1, 7, 7, 2}));
    // Start 6 of 8 with count 10 is clamped to the last two elements.
    b.RemoveAt(6, 10);
    EXPECT_EQ(values(b), (std::vector<int>{1, 7, 7, 2, 1, 7}));
    b.RemoveAt(1, 2);
    EXPECT_EQ(values(b), (std::vector<int>{1, 2, 1, 7}));
    b = a;
    EXPECT_EQ(values(b), values(a));
    // The count is |one|, a's four and b's four; b's other copies were deleted by the assignment.
    EXPECT_EQ(Counted::live, 1 + 4 + 4);

    // The unique_ptr deletes the copied array and its four elements at scope end.
    std::unique_ptr<KesObject> copy(a.CopyObj());
    EXPECT_EQ(Counted::live, 1 + 4 + 4 + 4);
    a.RemoveAll();
    EXPECT_TRUE(a.IsEmpty());
  }
  // Leaving the scope destroys a, b, copy and one, which must release every instance.
  EXPECT_EQ(Counted::live, 0);
}

TEST(KesObjArrayTest, DescriptionsListElements) {
  KesArray<KesString> a;
  a.Add(KesString(u"a"));
  a.Add(KesString(u"b"));
  EXPECT_EQ(a.ObjString(), u"[KesArray: 2] {\r\n\ta\r\n\tb\r\n\r\n");
  const KesObjArray& base = a;
  // The qualified call skips virtual dispatch to reach the base description, which shows only the
  // count.
  EXPECT_EQ(base.KesObjArray::ObjString(), u"[KesObjArray: 2]");
  std::unique_ptr<KesObject> copy(a.CopyObj());
  EXPECT_EQ(copy->ObjString(), a.ObjString());
}

TEST(KesValueTest, HoldsAPlainValue) {
  KesValue<int32_t> v;
  EXPECT_EQ(v.Value(), 0);
  v = 5;
  KesValue<int32_t> w(v);
  EXPECT_TRUE(v == w);
  w.Value() = 6;
  EXPECT_EQ(static_cast<int32_t>(w), 6);
  // Checks that KesValue adds no storage to the wrapped integer.
  static_assert(sizeof(KesValue<uint32_t>) == sizeof(uint32_t));
}

}  // namespace
}  // namespace kes
