#include <gtest/gtest.h>

#include "KesMessagePump.h"
#include "TavModule.h"
#include "TavSharedBitmap.h"
#include "TavSharedManager.h"
#include "TavTestSupport.h"
#include "TavWidgetCreator.h"

namespace tav {
namespace {

// Knows one kind; the kind is read from the (opaque) state pointer's value.
class KindCreator : public TavWidgetCreator {
 public:
  KindCreator(TavXmlState* kind, const char16_t* name) : kind_(kind), name_(name) {}
  TavWidget* CreateTavWidgetFromXml(TavXmlState* state) override {
    return state == kind_ ? new testing::RecordingWidget(name_) : nullptr;
  }
  TavWidget* CreateTavWidgetFromLua(TavDialogLuaState*) override { return nullptr; }

 private:
  TavXmlState* kind_;
  const char16_t* name_;
};

TEST(TavModuleTest, CreatorsAreAskedNewestFirstAndTheFirstAnswerWins) {
  auto* kindA = reinterpret_cast<TavXmlState*>(0x10);
  auto* kindB = reinterpret_cast<TavXmlState*>(0x20);
  static KindCreator older(kindA, u"older");
  static KindCreator newer(kindA, u"newer");
  static KindCreator other(kindB, u"other");
  tavRegisterWidgetCreator(&older);
  tavRegisterWidgetCreator(&newer);
  tavRegisterWidgetCreator(&other);
  std::unique_ptr<TavWidget> a(tavCreateWidgetFromXml(kindA));
  std::unique_ptr<TavWidget> b(tavCreateWidgetFromXml(kindB));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->GetWidgetName().Compare(u"newer"), 0);
  EXPECT_EQ(b->GetWidgetName().Compare(u"other"), 0);
  EXPECT_EQ(tavCreateWidgetFromXml(reinterpret_cast<TavXmlState*>(0x30)), nullptr);
  EXPECT_EQ(tavCreateWidgetFromLua(nullptr), nullptr);
  // An unloaded module's creator is asked no more; the older one answers again.
  tavUnregisterWidgetCreator(&newer);
  std::unique_ptr<TavWidget> again(tavCreateWidgetFromXml(kindA));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetWidgetName().Compare(u"older"), 0);
  for (TavWidgetCreator* creator : {&older, &other}) {
    tavUnregisterWidgetCreator(creator);
  }
  EXPECT_EQ(tavCreateWidgetFromXml(kindA), nullptr);
}

TEST(TavModuleTest, TerminateForgetsTheInstanceAndEmptiesTheCaches) {
  TavSharedBitmap bitmap;
  ASSERT_EQ(bitmap.LoadFrom(tavCurrentModule(), 101, u"PNG"), 1);
  EXPECT_EQ(tavMainModuleInstance(), tavCurrentModule());
  EXPECT_GE(TavSharedManager::CachedImageCount(), 1u);
  auto* dialog = new testing::TestDialog();
  dialog->DestroyTavDialog(0);  // waits on the deletion list

  tavModuleTerminate();
  EXPECT_EQ(tavMainModuleInstance(), nullptr);
  EXPECT_EQ(TavSharedManager::CachedImageCount(), 0u);
  EXPECT_EQ(tavPendingDeletionCount(), 0u);
  EXPECT_TRUE(bitmap.IsBitmapValid());  // holders keep their image

  tavModuleInitialize(tavCurrentModule());
  EXPECT_EQ(tavMainModuleInstance(), tavCurrentModule());
}

TEST(TavModuleTest, MainLoopEndsOnTheTaskManagersQuit) {
  QTimer::singleShot(0, [] { kes::KesMessagePump::PostQuit(5); });
  EXPECT_EQ(tavModuleRun(), 5);
}

}  // namespace
}  // namespace tav
