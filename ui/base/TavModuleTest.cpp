/*
 * Exercises the module through its public functions. One test covers the order in which widget
 * creators are asked and how unregistering changes the answer. Another covers terminate and
 * re-initialize, and the last the pump's quit ending tavModuleRun with its code.
 */
#include <gtest/gtest.h>

#include "KesMessagePump.h"
#include "TavModule.h"
#include "TavSharedBitmap.h"
#include "TavSharedManager.h"
#include "TavTestSupport.h"
#include "TavWidgetCreator.h"
#include "TavXmlState.h"

namespace tav {
namespace {

// Knows one kind: the element the XML state stands on names it.
class KindCreator : public TavWidgetCreator {
 public:
  KindCreator(const char16_t* kind, const char16_t* name) : kind_(kind), name_(name) {}
  // Answers only when the element's name equals its kind, so two creators of the same kind tell by
  // the widget name which one answered.
  TavWidget* CreateTavWidgetFromXml(TavXmlState* state) override {
    return state->NameOfElement().Compare(kind_) == 0 ? new testing::RecordingWidget(name_)
                                                      : nullptr;
  }
  TavWidget* CreateTavWidgetFromLua(TavDialogLuaState*) override { return nullptr; }

 private:
  const char16_t* kind_;
  const char16_t* name_;
};

// A state standing on the only element below the root: <Tav><|kind|/></Tav>.
std::unique_ptr<TavXmlState> elementState(const char16_t* kind) {
  auto state = std::make_unique<TavXmlState>(nullptr);
  const std::u16string text = u"<Tav><" + std::u16string(kind) + u"/></Tav>";
  // 1 is the success result of LoadDocument.
  EXPECT_EQ(state->LoadDocument(text.c_str()), 1);
  state->IntoElement();
  // Into the root, then onto its only child, so NameOfElement returns the kind.
  state->NextElement();
  return state;
}

TEST(TavModuleTest, CreatorsAreAskedNewestFirstAndTheFirstAnswerWins) {
  const auto kindA = elementState(u"KindA");
  const auto kindB = elementState(u"KindB");
  // Static because the global creator list keeps the pointers: a failed assertion that leaves
  // early must not leave a pointer to a destroyed creator.
  static KindCreator older(u"KindA", u"older");
  static KindCreator newer(u"KindA", u"newer");
  static KindCreator other(u"KindB", u"other");
  tavRegisterWidgetCreator(&older);
  tavRegisterWidgetCreator(&newer);
  tavRegisterWidgetCreator(&other);
  std::unique_ptr<TavWidget> a(tavCreateWidgetFromXml(kindA.get()));
  std::unique_ptr<TavWidget> b(tavCreateWidgetFromXml(kindB.get()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->GetWidgetName().Compare(u"newer"), 0);
  EXPECT_EQ(b->GetWidgetName().Compare(u"other"), 0);
  // No test creator knows KindC and neither does the default one.
  EXPECT_EQ(tavCreateWidgetFromXml(elementState(u"KindC").get()), nullptr);
  EXPECT_EQ(tavCreateWidgetFromLua(nullptr), nullptr);
  // An unloaded module's creator is asked no more; the older one answers again.
  tavUnregisterWidgetCreator(&newer);
  std::unique_ptr<TavWidget> again(tavCreateWidgetFromXml(kindA.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetWidgetName().Compare(u"older"), 0);
  for (TavWidgetCreator* creator : {&older, &other}) {
    tavUnregisterWidgetCreator(creator);
  }
  // With only the default creator left, nothing answers for KindA.
  EXPECT_EQ(tavCreateWidgetFromXml(kindA.get()), nullptr);
  // The default creator, asked last, makes the toolkit's own kinds by element name.
  std::unique_ptr<TavWidget> own(tavCreateWidgetFromXml(elementState(u"TavStatic").get()));
  EXPECT_NE(own, nullptr);
}

TEST(TavModuleTest, TerminateForgetsTheInstanceAndEmptiesTheCaches) {
  TavSharedBitmap bitmap;
  // Loads an image so the shared manager's cache holds at least one entry before terminate.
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

  // The module is set up again for the tests that run after this one.
  tavModuleInitialize(tavCurrentModule());
  EXPECT_EQ(tavMainModuleInstance(), tavCurrentModule());
}

TEST(TavModuleTest, MainLoopEndsOnTheTaskManagersQuit) {
  // The zero timer fires inside exec, so the quit arrives while the main loop runs.
  QTimer::singleShot(0, [] { kes::KesMessagePump::PostQuit(5); });
  EXPECT_EQ(tavModuleRun(), 5);
}

}  // namespace
}  // namespace tav
