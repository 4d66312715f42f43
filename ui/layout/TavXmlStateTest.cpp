/*
 * Tests that XML layouts run through RunTavXml and RunTavXmlString apply to a shown dialog. The
 * cases cover a full panel resource checked against a reference picture, the two-value layout
 * rule, both colour forms, inert set and remove sections, damaged input, the nesting limit and
 * background fitting. XmlLayoutTest maps image names to ids in the current module before showing
 * the dialog, and wraps widget lists in a Tav/AddWidgets document. Each table case clears the root
 * container first, so widgets from earlier cases cannot be found.
 */
#include <gtest/gtest.h>

#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavEdit.h"
#include "TavInputFixture.h"
#include "TavPictureBox.h"
#include "TavPictureCheck.h"
#include "TavStaticText.h"
#include "TavWidgetCreator.h"
#include "TavXmlState.h"

namespace tav {
namespace {

using testing::layoutOf;

// Makes "Preset" elements: widgets that already have a layout before the layout's attributes.
class PresetCreator : public TavWidgetCreator {
 public:
  // Returns null for any other element so that it falls through to the other creators. Since it
  // records no kind, only the common attributes and the widget's own hook apply to a Preset.
  TavWidget* CreateTavWidgetFromXml(TavXmlState* state) override {
    if (state->NameOfElement().Compare(u"Preset") != 0) {
      return nullptr;
    }
    // The preset layout ltwh 1,2,3,4 is what a rejected layout leaves in place, so each expected
    // value shows whether the attributes applied.
    return new testing::RecordingWidget(u"preset", layoutOf(u"ltwh", {1, 2, 3, 4}));
  }
  TavWidget* CreateTavWidgetFromLua(TavDialogLuaState*) override { return nullptr; }
};

class XmlLayoutTest : public testing::InputFixture {
 protected:
  // Names must be in the resource map before any layout runs, because image names resolve through
  // FindResource at run time.
  void SetUp() override {
    InputFixture::SetUp();
    TavResourceMap& map = dialog_->GetResourceMap();
    const std::pair<const char16_t*, int> names[] = {
        {u"panel", 101},  {u"fit", 104},    {u"states", 105}, {u"check", 106}, {u"checked", 107},
        {u"edit-n", 109}, {u"edit-h", 110}, {u"edit-f", 111}, {u"edit-d", 112}};
    for (const auto& [name, id] : names) {
      map.AddEntry(name, tavCurrentModule(), id);
    }
    Show();
  }
  // Runs <Tav><AddWidgets>|widgets|</AddWidgets></Tav>.
  void AddWidgets(const std::u16string& widgets) {
    const std::u16string text = u"<Tav><AddWidgets>" + widgets + u"</AddWidgets></Tav>";
    ASSERT_EQ(dialog_->RunTavXmlString(text.c_str()), 1);
  }
  TavWidget* Find(const char16_t* name) { return dialog_->FindWidget(name, 1); }
  template <typename T>
  T* FindAs(const char16_t* name) {
    return dynamic_cast<T*>(Find(name));
  }
};

TEST_F(XmlLayoutTest, RunsAPanelLayoutResource) {
  ASSERT_EQ(dialog_->RunTavXml(tavCurrentModule(), 202), 1);

  // The dialog layout ltwh 100,100,220,140 gives the screen rect 100,100,320,240: right is 100+220
  // and bottom is 100+140.
  EXPECT_EQ(dialog_->GetDialogLayout(), layoutOf(u"ltwh", {100, 100, 220, 140}));
  EXPECT_EQ(dialog_->GetScreenRect(), (TavRect{100, 100, 320, 240}));

  auto* title = FindAs<TavStaticText>(u"title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->GetWidgetText().Compare(u"＠我的工作 Panel"), 0);
  EXPECT_EQ(title->GetWidgetTextStyle().textColor.Value(), 0xFE1E3C78u);
  EXPECT_EQ(title->TextFlag(), unsigned{TavStaticTextNoWrap | TavStaticTextLineCenter});
  EXPECT_EQ(title->GetWidgetRect(), (TavRect{12, 8, 208, 28}));

  // Nested widgets belong to their container, in document order.
  auto* panel = dynamic_cast<TavContainer*>(Find(u"PushPanel"));
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->Children().size(), 4u);
  EXPECT_EQ(panel->Children()[0]->GetWidgetName().Compare(u"states"), 0);
  EXPECT_EQ(panel->Children()[3]->GetWidgetName().Compare(u"switch"), 0);

  // A SingleResource without Resource takes the button's name as the image name.
  auto* states = FindAs<TavButton>(u"states");
  ASSERT_NE(states, nullptr);
  EXPECT_TRUE(states->Images().Of(TavWidgetStateNormal).IsBitmapValid());
  EXPECT_EQ(states->Images().Of(TavWidgetStateNormal).GetValidWidth(), 50);
  auto* switcher = FindAs<TavButton>(u"switch");
  ASSERT_NE(switcher, nullptr);
  EXPECT_EQ(switcher->IsSwitchMode(), 1);
  EXPECT_TRUE(switcher->Images().Of(TavWidgetStateHover).IsBitmapValid());
  EXPECT_FALSE(switcher->Images().Of(TavWidgetStatePressed).IsBitmapValid());

  auto* badge = FindAs<TavPictureBox>(u"badge");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->IsVisible(), 0);
  EXPECT_EQ(badge->CountOfPictures(), 4);
  EXPECT_EQ(badge->GetWidgetTextStyle().textColor.Value(), 0xFEFFFFFFu);
  auto* remember = FindAs<TavCheckBox>(u"remember");
  ASSERT_NE(remember, nullptr);
  EXPECT_EQ(remember->IsChecked(), 1);

  auto* account = FindAs<TavEdit>(u"account");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->GetWidgetText().Compare(u"alice"), 0);
  EXPECT_EQ(account->TextMarginHorizontal(), 6u);
  EXPECT_EQ(account->TextMarginVertical(), 3u);
  for (TavEditFrame frame :
       {TavEditFrameNormal, TavEditFrameHover, TavEditFrameFocused, TavEditFrameDisabled}) {
    EXPECT_TRUE(account->FramePieces(frame)[0].IsBitmapValid()) << frame;
  }

  // The unknown kind goes with its subtree; what follows it still applies.
  EXPECT_EQ(Find(u"skipped"), nullptr);
  EXPECT_EQ(Find(u"insideUnknown"), nullptr);
  EXPECT_NE(Find(u"progress"), nullptr);
  // The set and remove sections change nothing.
  EXPECT_EQ(states->GetWidgetText().Compare(u"Chat"), 0);
  // This layout comes from the add section; a later set section in the resource would have changed
  // it if set sections had any effect.
  EXPECT_EQ(states->GetWidgetLayout(), layoutOf(u"ltwh", {0, 2, 50, 20}));

  // The rendered dialog may differ from the reference by up to 48 per channel in at most 60
  // pixels.
  const TavPictureDiff diff = tavCheckPicture(
      dialog_->RenderPicture(1.0), QStringLiteral(TAV_REFERENCE_DIR "/xml-panel.png"),
      TavPictureTolerance{.maxChannelDelta = 48, .maxDifferingPixels = 60},
      QStringLiteral(TAV_OUTPUT_DIR));
  EXPECT_TRUE(diff.matches) << diff.message.toStdString();
}

// Traces readLayout. An empty list or a lone L keeps the preset. L with W replaces the preset with
// just those two values. T="0" counts as present. Negative, non-numeric and too-large values count
// as absent, which leaves only W and so keeps the preset.
TEST_F(XmlLayoutTest, LayoutAppliesOnlyWithTwoUsableValues) {
  PresetCreator creator;
  // Registered for this test only and unregistered at its end, so other tests never see Preset
  // elements.
  TavXmlState::RegisterWidgetCreator(&creator);
  struct Case {
    const char16_t* attributes;
    TavLayout expected;
  } cases[] = {
      {u"", layoutOf(u"ltwh", {1, 2, 3, 4})},
      {u"L=\"5\"", layoutOf(u"ltwh", {1, 2, 3, 4})},
      {u"L=\"5\" W=\"10\"", layoutOf(u"lw", {5, 10})},
      {u"R=\"7\" B=\"8\" T=\"0\"", layoutOf(u"rbt", {7, 8, 0})},
      {u"L=\"-5\" W=\"10\"", layoutOf(u"ltwh", {1, 2, 3, 4})},
      {u"L=\"5x\" W=\"10\"", layoutOf(u"ltwh", {1, 2, 3, 4})},
      {u"L=\"99999999999\" W=\"10\"", layoutOf(u"ltwh", {1, 2, 3, 4})},
      {u"L=\"70000\" W=\"10\"", layoutOf(u"ltwh", {1, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    dialog_->RootContainer()->ClearAllWidgets();
    AddWidgets(u"<Preset " + std::u16string(c.attributes) + u"/>");
    TavWidget* widget = Find(u"preset");
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->GetWidgetLayout(), c.expected) << std::string(
        c.attributes, c.attributes + std::char_traits<char16_t>::length(c.attributes));
  }
  tavUnregisterWidgetCreator(&creator);
}

// Hex and decimal forms give the same colour: 1E, 3C and 78 are 30, 60 and 120. Hex is
// case-insensitive, spaces around decimal parts are allowed, and a leading comma still reads as
// hex. Five digits, non-hex letters, 256, two or four parts, mixed forms and empty text all leave
// the colour null.
TEST_F(XmlLayoutTest, ColoursInBothFormsAreEqualAndBadOnesAreIgnored) {
  struct Case {
    const char16_t* rgb;
    TavNullableValue<uint32_t> expected;
  } cases[] = {
      {u"FFFFFF", 0xFEFFFFFFu},
      {u"255,255,255", 0xFEFFFFFFu},
      {u",FFFFFF", 0xFEFFFFFFu},
      {u"1e3C78", 0xFE1E3C78u},
      {u"30,60,120", 0xFE1E3C78u},
      {u"30, 60 ,120", 0xFE1E3C78u},
      {u"FFFFF", {}},
      {u"GGGGGG", {}},
      {u"256,0,0", {}},
      {u"1,2", {}},
      {u"1,2,3,4", {}},
      {u"FF,FFFF", {}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    dialog_->RootContainer()->ClearAllWidgets();
    AddWidgets(u"<TavStatic Name=\"s\" RGB=\"" + std::u16string(c.rgb) + u"\"/>");
    ASSERT_NE(Find(u"s"), nullptr);
    EXPECT_EQ(Find(u"s")->GetWidgetTextStyle().textColor, c.expected)
        << std::string(c.rgb, c.rgb + std::char_traits<char16_t>::length(c.rgb));
  }
}

// Set and remove sections are walked but change nothing: the child count, text, visibility,
// presence and rendered pixels all match their state before the run.
TEST_F(XmlLayoutTest, SetAndRemoveSectionsChangeNothing) {
  AddWidgets(
      u"<TavButton Name=\"b\" L=\"10\" T=\"10\" W=\"62\" H=\"20\" Text=\"Go\">"
      u"<SingleResource Resource=\"states\" Cut=\"NHPD\"/></TavButton>"
      u"<TavContainer Name=\"c\" L=\"0\" T=\"40\" R=\"0\" B=\"0\"><TavStatic Name=\"s\" "
      u"Text=\"kept\" L=\"0\" T=\"0\" R=\"0\" B=\"0\"/></TavContainer>");
  const QImage before = dialog_->RenderPicture(1.0);
  const size_t children = dialog_->RootContainer()->Children().size();
  ASSERT_EQ(dialog_->RunTavXmlString(
                u"<Tav><SetWidgets><TavButton Name=\"b\" Text=\"x\" L=\"0\" T=\"0\"/></SetWidgets>"
                u"<Set><TavContainer Name=\"c\" Visible=\"false\"><TavStatic Name=\"n\"/>"
                u"</TavContainer></Set>"
                u"<RemoveWidgets><TavButton Name=\"b\"/></RemoveWidgets>"
                u"<Remove><TavStatic Name=\"s\"/></Remove></Tav>"),
            1);
  EXPECT_EQ(dialog_->RootContainer()->Children().size(), children);
  EXPECT_EQ(Find(u"b")->GetWidgetText().Compare(u"Go"), 0);
  EXPECT_EQ(Find(u"c")->IsVisible(), 1);
  EXPECT_NE(Find(u"s"), nullptr);
  EXPECT_EQ(Find(u"n"), nullptr);
  EXPECT_TRUE(
      tavComparePictures(dialog_->RenderPicture(1.0), before, TavPictureTolerance()).matches);
}

// Empty text, a root other than Tav, and unbalanced tags make the run return 0 and add nothing.
// Unknown sections and kinds are skipped while the rest still applies. Missing images and bad
// numbers still create the widgets.
TEST_F(XmlLayoutTest, DamagedLayoutsApplyWhatTheyCan) {
  struct Case {
    const char* what;
    std::u16string text;
    int result;
    std::vector<const char16_t*> present;
    std::vector<const char16_t*> absent;
  } cases[] = {
      {"empty", u"", 0, {}, {}},
      {"no Tav root",
       u"<Layout><AddWidgets><TavStatic Name=\"a\"/></AddWidgets></Layout>",
       0,
       {},
       {u"a"}},
      {"malformed", u"<Tav><AddWidgets><TavStatic Name=\"a\"></AddWidgets></Tav>", 0, {}, {u"a"}},
      {"unknown sections and kinds",
       u"<Tav><Other><TavStatic Name=\"x\"/></Other><AddWidgets><TavNothing Name=\"y\"/>"
       u"<TavStatic Name=\"a\"/></AddWidgets></Tav>",
       1,
       {u"a"},
       {u"x", u"y"}},
      {"missing images",
       u"<Tav><Add><TavButton Name=\"a\"><SingleResource Cut=\"NH\"/><MultiResource N=\"none\"/>"
       u"</TavButton><TavPictureBox Name=\"p\"><SingleResource Resource=\"none\" Cut=\"2\"/>"
       u"</TavPictureBox></Add></Tav>",
       1,
       {u"a", u"p"},
       {}},
      {"bad numbers",
       u"<Tav><Properties><Layout W=\"abc\" H=\"10\"/><BackgroundPieces Resource=\"panel\" "
       u"Stretching=\"1,2,3\"/></Properties><Add><TavPictureBox Name=\"p\">"
       u"<SingleResource Resource=\"check\" Cut=\"100000\"/><TextMargin L=\"-99999999999\"/>"
       u"</TavPictureBox><TavEdit Name=\"e\"><TextMargin Horizontal=\"5\"/>"
       u"<FrameMultiResource N=\"edit-n\" Stretch=\"4,4,4\"/></TavEdit></Add></Tav>",
       1,
       {u"p", u"e"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dialog_->RootContainer()->ClearAllWidgets();
    EXPECT_EQ(dialog_->RunTavXmlString(c.text.c_str()), c.result);
    for (const char16_t* name : c.present) {
      EXPECT_NE(Find(name), nullptr);
    }
    for (const char16_t* name : c.absent) {
      EXPECT_EQ(Find(name), nullptr);
    }
  }
  // Nothing of the bad values arrived.
  EXPECT_EQ(dialog_->GetDialogLayout(), layoutOf(u"ltwh", {100, 100, 200, 120}));
  EXPECT_EQ(FindAs<TavPictureBox>(u"p")->CountOfPictures(), 0);
  // TextMargin gives Horizontal without Vertical, so editTextMargin returns nothing and the margin
  // stays 0.
  EXPECT_EQ(FindAs<TavEdit>(u"e")->TextMarginHorizontal(), 0u);
  // Stretch="4,4,4" has three parts, so the stretching parse fails and no frame image is set.
  EXPECT_FALSE(FindAs<TavEdit>(u"e")->FramePieces(TavEditFrameNormal)[0].IsBitmapValid());
  // Running a resource id that RunTavXml cannot run returns 0.
  EXPECT_EQ(dialog_->RunTavXml(tavCurrentModule(), 999), 0);
}

TEST_F(XmlLayoutTest, ContainersNestedBeyondTheLimitAreSkipped) {
  std::u16string text;
  // Builds 40 nested containers, c0 to c39, each the only child of the one before.
  const int depth = TavXmlState::kMaxNesting + 8;
  for (int i = 0; i < depth; ++i) {
    text += u"<TavContainer Name=\"c" + kes::KesString::FormatString(u"%d", i).Str() + u"\">";
  }
  for (int i = 0; i < depth; ++i) {
    text += u"</TavContainer>";
  }
  AddWidgets(text + u"<TavStatic Name=\"after\"/>");
  const std::u16string deepest =
      u"c" + kes::KesString::FormatString(u"%d", TavXmlState::kMaxNesting - 1).Str();
  const std::u16string tooDeep =
      u"c" + kes::KesString::FormatString(u"%d", TavXmlState::kMaxNesting).Str();
  // c31 is created at nesting 31, while c32 and everything inside it are skipped; the sibling
  // after the chain still applies.
  EXPECT_NE(Find(deepest.c_str()), nullptr);
  EXPECT_EQ(Find(tooDeep.c_str()), nullptr);
  EXPECT_NE(Find(u"after"), nullptr);
}

// With the dialog already shown, RunProperties measures it again within the run, so the fitted
// size can be checked straight after.
TEST_F(XmlLayoutTest, FitBackgroundSizesTheDialog) {
  ASSERT_EQ(dialog_->RunTavXmlString(
                u"<Tav><Properties><BackgroundFit Resource=\"fit\"/></Properties></Tav>"),
            1);
  EXPECT_EQ(dialog_->GetScreenRect().Width(), 20);
  EXPECT_EQ(dialog_->GetScreenRect().Height(), 10);
}

}  // namespace
}  // namespace tav
