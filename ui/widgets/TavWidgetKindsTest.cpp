/*
 * Checks the widget kind table through its public lookups. It checks that the default creator
 * makes a widget for each listed name and refuses a name differing only in case, and that property
 * aliases are unique within each kind. It also checks that button properties accept only arguments
 * of the declared shape, and how the static text's TextFlag names map onto draw flags.
 */
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "TavButton.h"
#include "TavModule.h"
#include "TavSharedFont.h"
#include "TavStaticText.h"
#include "TavWidget.h"
#include "TavWidgetKinds.h"

namespace tav {
namespace {

TEST(WidgetKindsTest, TheDefaultCreatorMakesEveryKindAndNamesAreDeclaredOnce) {
  const char16_t* expected[] = {u"TavButton", u"TavCheckBox",   u"TavComboGroup", u"TavStaticText",
                                u"TavStatic", u"TavPictureBox", u"TavLinkButton", u"TavProgressBar",
                                u"TavBubble", u"TavContainer"};
  for (const char16_t* name : expected) {
    // Held by unique_ptr so each created widget is freed at the end of its iteration.
    std::unique_ptr<TavWidget> widget(tavDefaultWidgetCreator()->CreateTavWidgetByKind(name));
    EXPECT_NE(widget, nullptr) << kes::KesString(name).UTF8String();
  }
  // Names are compared case-sensitively, so the lower-case spelling finds no kind and nothing is
  // created.
  EXPECT_EQ(tavDefaultWidgetCreator()->CreateTavWidgetByKind(u"tavbutton"), nullptr);
  for (const TavWidgetKind* kind : tavWidgetKinds()) {
    std::set<std::u16string> names;
    for (const TavWidgetProperty& property : kind->properties) {
      for (const char16_t* name : property.names) {
        // insert reports false for a name already seen, which would leave the later alias
        // unreachable through tavFindWidgetProperty.
        EXPECT_TRUE(names.insert(name).second) << kes::KesString(name).UTF8String();
      }
    }
  }
}

TEST(WidgetKindsTest, PropertiesCheckTheirArguments) {
  TavButton button;
  const TavWidgetKind& kind = TavButton::Kind();
  struct Case {
    const char16_t* key;
    TavPropertyArgs args;
    int applied;
  };
  // Each case gives a key, its arguments and the expected return: an unknown cursor name, a number
  // where a text is expected, missing arguments, an unknown key and extra trailing arguments all
  // give 0.
  const Case cases[] = {
      {u"StandardCursorId", {TavPropertyValue::String(u"hand")}, 1},
      {u"StandardCursorId", {TavPropertyValue::String(u"wait")}, 0},
      {u"StandardCursorId", {TavPropertyValue::Int(2)}, 0},
      {u"PushButtonMode", {}, 0},
      {u"NoSuchKey", {TavPropertyValue::Int(1)}, 0},
      {u"SingleResource",
       {TavPropertyValue::Of(tavCurrentModule()), TavPropertyValue::Int(105),
        TavPropertyValue::String(u"NHPD")},
       1},
      {u"SingleResource",
       {TavPropertyValue::Of(tavCurrentModule()), TavPropertyValue::Int(105),
        TavPropertyValue::String(u"NHPD"), TavPropertyValue::List({0, 0, 50, 20}),
        TavPropertyValue::List({50, 0, 100, 20})},
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavApplyWidgetProperty(&button, kind, c.key, c.args), c.applied)
        << kes::KesString(c.key).UTF8String();
  }
  // Only the first case set the cursor; the refused wait case left the hand cursor in place.
  EXPECT_EQ(button.MouseCursorType(), TavMouseCursorHand);
}

TEST(WidgetKindsTest, StaticTextFlagsChooseThePlacement) {
  struct Case {
    std::vector<const char16_t*> names;
    unsigned int draw;
  };
  // Several names may come in one comma-separated text, unknown names such as Bogus are ignored
  // without failing the property, and with Center and Reverse together only the horizontal
  // centring appears.
  const Case cases[] = {
      {{}, TavTextWordWrap},
      {{u"NoWrap"}, TavTextSingleLine},
      {{u"Center, LineCenter"}, TavTextWordWrap | TavTextHCenter | TavTextVCenter},
      {{u"Reverse", u"LineReverse", u"Bogus"}, TavTextWordWrap | TavTextRight | TavTextBottom},
      {{u"Center", u"Reverse"}, TavTextWordWrap | TavTextHCenter},
  };
  for (const Case& c : cases) {
    // A fresh widget per case so flags from an earlier case do not carry over.
    TavStaticText text;
    TavPropertyArgs args;
    for (const char16_t* name : c.names) {
      args.push_back(TavPropertyValue::String(name));
    }
    ASSERT_EQ(tavApplyWidgetProperty(&text, TavStaticText::Kind(), u"TextFlag", args), 1);
    EXPECT_EQ(text.DrawFlags(), c.draw);
    // No flag setting makes the static text a client area.
    EXPECT_EQ(text.IsTavClientArea(), 0);
  }
}

}  // namespace
}  // namespace tav
