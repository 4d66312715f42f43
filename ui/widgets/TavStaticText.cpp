/*
 * Maps flag names to TavStaticTextFlag bits and those bits to TavTextFlags for drawing. The
 * TextFlag property ORs together the bits of every comma-separated name in every text argument.
 * Unknown names add nothing, and a non-text argument fails the property without changing the
 * flags.
 */
#include "TavStaticText.h"

#include "TavSharedFont.h"

namespace tav {

unsigned int tavStaticTextFlagOf(const kes::KesString& name) {
  static const struct {
    const char16_t* name;
    unsigned int bit;
  } kFlags[] = {{u"NoWrap", TavStaticTextNoWrap},
                {u"Center", TavStaticTextCenter},
                {u"LineCenter", TavStaticTextLineCenter},
                {u"Reverse", TavStaticTextReverse},
                {u"LineReverse", TavStaticTextLineReverse}};
  for (const auto& flag : kFlags) {
    if (name.Compare(flag.name) == 0) {
      return flag.bit;
    }
  }
  return 0;
}

namespace {

// A list of flag names (texts), or one text of names separated by commas.
int applyTextFlag(TavWidget& w, const TavPropertyArgs& args) {
  unsigned int flags = 0;
  for (const TavPropertyValue& value : args) {
    if (value.type != TavPropertyValue::Text) {
      return 0;
    }
    const auto names = value.text.Split(u",");
    for (int i = 0; i < names.GetCount(); ++i) {
      kes::KesString name = names[i];
      // Trimming lets "NoWrap, Center" match both names, giving 1 | 2 = 3.
      flags |= tavStaticTextFlagOf(name.Trim());
    }
  }
  // An empty argument list still succeeds and sets the flags to 0.
  static_cast<TavStaticText&>(w).SetTextFlag(flags);
  return 1;
}

const TavWidgetProperty kProperties[] = {
    {{u"TextFlag"}, u"flag names: NoWrap, Center, LineCenter, Reverse, LineReverse", applyTextFlag},
};

const TavWidgetKind kKind{u"TavStaticText",
                          [] { return static_cast<TavWidget*>(new TavStaticText); }, kProperties,
                          tavWidgetIs<TavStaticText>};

}  // namespace

const TavWidgetKind& TavStaticText::Kind() {
  return kKind;
}

unsigned int TavStaticText::DrawFlags() const {
  unsigned int draw = 0;
  // Exactly one of single line or word wrap is always chosen.
  draw |= (flags_ & TavStaticTextNoWrap) ? TavTextSingleLine : TavTextWordWrap;
  // Center wins over Reverse, so flags 2 | 8 give TavTextHCenter only; with neither set, no
  // horizontal flag is added.
  if (flags_ & TavStaticTextCenter) {
    draw |= TavTextHCenter;
  } else if (flags_ & TavStaticTextReverse) {
    draw |= TavTextRight;
  }
  // Likewise LineCenter wins over LineReverse for the vertical placement.
  if (flags_ & TavStaticTextLineCenter) {
    draw |= TavTextVCenter;
  } else if (flags_ & TavStaticTextLineReverse) {
    draw |= TavTextBottom;
  }
  return draw;
}

int TavStaticText::IsTavClientArea() {
  return 0;
}

void TavStaticText::OnTavDraw(TavGraphics& graphics) {
  if (GetWidgetText().IsEmpty()) {
    return;
  }
  TavSharedFont::Make(GetWidgetTextStyle())
      .DrawText(graphics, GetWidgetRect(), GetWidgetText(), DrawFlags());
}

}  // namespace tav
