// Reference pictures of every widget kind in each of its states, at 1x and 2x: one sheet per
// density, a row per kind and a column per state (normal, hover, pressed, disabled, on: checked,
// switched on, selected or focused).

#include <QPainter>

#include <gtest/gtest.h>

#include "TavBubble.h"
#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavComboGroup.h"
#include "TavInputFixture.h"
#include "TavLinkButton.h"
#include "TavPictureBox.h"
#include "TavPictureCheck.h"
#include "TavProgressBar.h"
#include "TavStatic.h"
#include "TavStaticText.h"

namespace tav {
namespace {

constexpr int kCell = 100;  // logical pixels per state column
constexpr int kRow = 34;    // logical pixels per kind row
// One column each for normal, hover, pressed, disabled and on, which RenderRow numbers as states 0
// to 4.
constexpr int kStates = 5;

class WidgetPicturesTest : public testing::InputFixture {
 protected:
  void SetUp() override {
    // Clears the recorded input journal so earlier tests leave nothing behind.
    testing::journal().clear();
    dialog_ = new testing::TestDialog();
    // The dialog is one cell in size, placed at 100, 100, so every render is one kCell by kRow
    // picture.
    dialog_->SetDialogLayout(testing::layoutOf(u"ltwh", {100, 100, kCell, kRow}));
    TavTextStyle style;
    style.textColor = 0xFF202020u;
    dialog_->SetDialogTextStyle(style);
  }

  // Renders |widget| (which fills the dialog) in each state into row |row| of |sheet|.
  void RenderRow(QImage& sheet,
                 int row,
                 TavWidget* widget,
                 qreal ratio,
                 const std::function<void(bool)>& on) {
    // The centre of the cell, 50, 17 in logical pixels, where hover and press are sent.
    const TavPoint inside{kCell / 2, kRow / 2};
    for (int state = 0; state < kStates; ++state) {
      // Each state starts from no hover, so the states do not build on one another.
      dialog_->OnWmMouseLeave();
      // State 3 is the disabled column; every other state re-enables the widget.
      widget->SetDisable(state == 3 ? 1 : 0);
      // State 4 turns the row's on state (checked, switched, selected or focused) on; the other
      // states turn it off.
      on(state == 4);
      if (state == 1 || state == 2) {
        // Hover for states 1 and 2; state 2 then adds the button press on top of the hover.
        dialog_->OnWmMouseMove(inside, 0);
      }
      if (state == 2) {
        dialog_->OnWmLButtonDown(inside);
      }
      // The render is made at the given device pixel ratio, so at 2x the cell has twice the pixels
      // in each direction.
      const QImage cell = dialog_->RenderPicture(ratio);
      QPainter painter(&sheet);
      // Positions are logical; the sheet's device pixel ratio makes the painter place the cell at
      // the matching physical pixels.
      painter.drawImage(QPointF(state * kCell, row * kRow), cell);
      if (state == 2) {
        dialog_->OnWmLButtonUp(inside);  // ends a press (or a drag) before the next state
      }
      // Clears the on state before the next column.
      on(false);
    }
    // Leaves the widget unhovered and enabled once the row is done.
    dialog_->OnWmMouseLeave();
    widget->SetDisable(0);
  }
};

TEST_F(WidgetPicturesTest, EveryKindInEveryStateMatchesItsReferenceAt1xAnd2x) {
  TavModuleHandle module = tavCurrentModule();
  Show();
  // Rows are built anew for each density because every widget is removed from the dialog after its
  // row.
  for (const qreal ratio : {1.0, 2.0}) {
    struct Row {
      std::function<TavWidget*()> make;
      std::function<void(TavWidget*, bool)> on;
    };
    const std::vector<Row> rows = {
        {[&] {
           auto* b = new TavButton;
           b->SetButtonImages(TavButtonAutoCutImageResource{module, 105, u"NHPDS"});
           b->SetWidgetText(u"Send");
           // The row's on callback drives this button with SendSwitchOn and SendSwitchOff.
           b->SetSwitchButtonMode(1, 0);
           return b;
         },
         [](TavWidget* w, bool on) {
           auto* b = static_cast<TavButton*>(w);
           on ? b->SendSwitchOn() : b->SendSwitchOff();
         }},
        {[&] {
           auto* b = new TavButton;
           b->SetWidgetText(u"Text only");
           return b;
         },
         [&](TavWidget* w, bool on) { dialog_->SetFocus(on ? w : nullptr); }},
        {[&] {
           auto* c = new TavCheckBox;
           c->SetCheckBoxImages(
               TavCheckBoxAutoCutDoubleResources{module, 106, u"nhpd", 107, u"nhpd"});
           c->SetWidgetText(u"Remember");
           return c;
         },
         [](TavWidget* w, bool on) { static_cast<TavCheckBox*>(w)->SetChecked(on); }},
        {[&] {
           auto* g = new TavComboGroup;
           // Each item is the cell's width and half the row's height, 100 by 17.
           g->SetItemSize(TavSize{kCell, kRow / 2});
           g->SetComboImages(TavCheckBoxAutoCutDoubleResources{module, 106, u"nhpd", 107, u"nhpd"});
           g->AddItem(1, u"Online");
           g->AddItem(2, u"Away");
           return g;
         },
         [](TavWidget* w, bool on) { static_cast<TavComboGroup*>(w)->SetSelectedId(on ? 2 : 0); }},
        {[] {
           auto* t = new TavStaticText;
           t->SetWidgetText(u"Centred title");
           t->SetTextFlag(TavStaticTextCenter | TavStaticTextLineCenter);
           return t;
         },
         [](TavWidget*, bool) {}},
        {[] {
           auto* s = new TavStatic;
           s->SetWidgetText(u"Two lines of static text");
           s->SetBackgroundColor(250, 240, 200);
           return s;
         },
         [](TavWidget*, bool) {}},
        {[&] {
           auto* p = new TavPictureBox;
           p->SetPictureImages(TavPictureBoxAutoCutResource{module, 105, 5});
           p->SetWidgetText(u"12");
           return p;
         },
         [](TavWidget* w, bool on) {
           static_cast<TavPictureBox*>(w)->ChangePictureIndex(on ? 4 : 0);
         }},
        {[] {
           auto* l = new TavLinkButton;
           l->SetWidgetText(u"Forgot password?");
           l->SetWidgetTextColorRGB(0x1060C0);
           return l;
         },
         [](TavWidget*, bool) {}},
        {[&] {
           auto* p = new TavProgressBar;
           p->SetProgressBarImages(TavPorgressImageFromSingleResource{module, 104, 103});
           p->SetPogressPos(40);
           return p;
         },
         [](TavWidget* w, bool on) {
           static_cast<TavProgressBar*>(w)->SetPogressPos(on ? 100 : 40);
         }},
        {[&] {
           auto* b = new TavBubble;
           b->SetBubbleImage(TavBubbleImageSingleResource{module, 101, {10, 10, 10, 10}});
           b->SetTextMargin(8, 4, 8, 4);
           b->SetWidgetText(u"3 new");
           return b;
         },
         [](TavWidget*, bool) {}},
    };
    // Ten rows make the sheet 500 by 340 logical pixels, which is 1000 by 680 pixels at 2x.
    QImage sheet(QSize(kCell * kStates, kRow * static_cast<int>(rows.size())) * ratio,
                 QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(ratio);
    sheet.fill(Qt::white);
    for (size_t i = 0; i < rows.size(); ++i) {
      TavWidget* widget = rows[i].make();
      // Every row uses the same name so RemoveWidget below can find the widget.
      widget->SetWidgetName(u"w");
      // All-zero ltrb offsets stretch the widget over the whole dialog.
      widget->SetWidgetLayout(testing::layoutOf(u"ltrb", {0, 0, 0, 0}));
      if (dynamic_cast<TavBubble*>(widget) != nullptr) {
        // The bubble is instead placed by its top-left corner at 4, 4.
        widget->SetWidgetLayout(testing::layoutOf(u"lt", {4, 4}));
      }
      dialog_->AddWidget(widget);
      // Rects are measured right after adding so the widget has its size before the first render.
      dialog_->RootContainer()->MeasureChildrenRects();
      RenderRow(sheet, static_cast<int>(i), widget, ratio,
                [&, widget](bool on) { rows[i].on(widget, on); });
      // Drops any focus left by the press or the on state before the widget is removed.
      dialog_->SetFocus(nullptr);
      dialog_->RemoveWidget(u"w");
      tavModuleWorkOnce();
    }
    const QString name = ratio > 1 ? QStringLiteral("widgets-2x") : QStringLiteral("widgets-1x");
    // The second tolerance value grows with the square of the ratio, 150 at 1x and 600 at 2x,
    // matching the sheet's four times as many pixels.
    const TavPictureDiff diff =
        tavCheckPicture(sheet, QStringLiteral(TAV_REFERENCE_DIR "/") + name + ".png",
                        TavPictureTolerance{64, 150 * static_cast<int>(ratio * ratio)},
                        QStringLiteral(TAV_OUTPUT_DIR));
    EXPECT_TRUE(diff.matches) << diff.message.toStdString();
  }
  // Checks that the test dialog recorded at least one command over the whole run.
  EXPECT_FALSE(dialog_->commands.empty());
}

TEST_F(WidgetPicturesTest, TextIsDrawnAtTheScreenDensityNotScaledUp) {
  Add(new TavStaticText, u"t", {0, 0, kCell, kRow})->SetWidgetText(u"Sharp text");
  Show();
  // The same content rendered at 1x and at 2x.
  const QImage one = dialog_->RenderPicture(1.0);
  const QImage two = dialog_->RenderPicture(2.0);
  EXPECT_EQ(two.size(), one.size() * 2);
  EXPECT_EQ(two.devicePixelRatio(), 2.0);
  const QImage scaled = one.scaled(one.size() * 2);
  // A plain 2x upscale of the 1x picture must differ from the 2x render, showing that text is
  // drawn at 2x density rather than enlarged.
  EXPECT_FALSE(tavComparePictures(two, scaled, TavPictureTolerance{16, 0}).matches);
}

}  // namespace
}  // namespace tav
