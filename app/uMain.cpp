#include "app/uMain.h"

#include "app/AppIcons.h"
#include "app/TFileInformationReader.h"
#include "codecs/ico/IcoImages.h"
#include "io/IEDetect.h"
#include "io/TIEDirContent.h"
#include "io/TIEFolderImages.h"
#include "io/TImageIO.h"
#include "platform/IEColors.h"
#include "platform/TBitmap.h"
#include "widgets/TAnchorLayout.h"
#include "widgets/TApplication.h"
#include "widgets/TImageView.h"
#include "widgets/TStatusBar.h"
#include "widgets/TTrackBar.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QVariant>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QThread>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace {

// The form's client area: the window without menu bar and status bar.
constexpr QSize kClientSize(669, 553);
constexpr int kStatusBarHeight = 19;
constexpr int kStatusPanelWidths[] = {200, 200, 150, 100, 150, 150, 50};

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

QColor ToQColor(TColor color)
{
    const TColor rgb = ColorToRGB(color);
    return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

// A check box's caption must not be cut off: where the font in use is wider
// than the form's own, the box grows to the right.
QRect CheckBoxRect(const QWidget* box, QRect rect)
{
    rect.setWidth(std::max(rect.width(), box->sizeHint().width()));
    return rect;
}

// The longest start of text, cut at a character boundary, that is at most
// maxWidth pixels wide.
QString FittingPrefix(const QString& text, const QFontMetrics& metrics, int maxWidth)
{
    QTextBoundaryFinder bounds(QTextBoundaryFinder::Grapheme, text);
    qsizetype fits = 0;
    for (qsizetype at = bounds.toNextBoundary(); at > 0; at = bounds.toNextBoundary()) {
        if (metrics.horizontalAdvance(text.left(at)) > maxWidth)
            break;
        fits = at;
    }
    return text.left(fits);
}

} // namespace

// --- helpers ----------------------------------------------------------------

std::string InsertThousandSeparators(const std::string& Text, const std::string& Separator)
{
    std::string result = Text;
    // Positions are 1-based and counted in the original text; inserting from
    // the right leaves the positions still to come where they were.
    for (auto position = static_cast<std::ptrdiff_t>(Text.size()) - 2; position > 1; position -= 3)
        result.insert(static_cast<std::size_t>(position - 1), Separator);
    return result;
}

std::string FormatThousands(std::int64_t Value)
{
    const QString group = QLocale().groupSeparator();
    // One character: the separator is a single code point in every locale.
    const QString separator = group.left(!group.isEmpty() && group.front().isHighSurrogate() ? 2 : 1);
    return InsertThousandSeparators(std::to_string(Value), separator.toStdString());
}

std::string GetDesktopFolder()
{
    // Asks without creating the folder.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty())
        throw std::runtime_error("Could not find Documents folder location.");
    std::string path = desktop.toStdString();
    if (path.back() != '/')
        path += '/';
    return path;
}

std::string ShortenFolderPath(const std::string& Path, const QFontMetrics& Canvas, int MaxWidth)
{
    const auto width = [&](const std::string& s) { return Canvas.horizontalAdvance(Q(s)); };
    static const std::string kMarker = ".../";

    std::string result = Path;
    const std::size_t lastSlash = Path.rfind('/');
    std::string dir = lastSlash == std::string::npos ? std::string() : Path.substr(0, lastSlash + 1);
    const std::string name = lastSlash == std::string::npos ? Path : Path.substr(lastSlash + 1);
    // A drive such as "C:" stays in front until everything else has gone.
    std::string drive;
    if (dir.size() >= 2 && dir[1] == ':') {
        drive = dir.substr(0, 2);
        dir.erase(0, 2);
    }

    while ((!dir.empty() || !drive.empty()) && width(result) > MaxWidth) {
        if (dir == "/" + kMarker) {
            drive.clear();
            dir = kMarker;
        } else if (dir.empty()) {
            drive.clear();
        } else if (dir == "/") {
            dir.clear();
        } else {
            const bool rooted = dir.front() == '/';
            if (rooted)
                dir.erase(0, 1);
            // Only the marker of an earlier pass is skipped here: folder names
            // that start with a dot are common on this system and are dropped
            // whole, like any other folder.
            if (dir.compare(0, kMarker.size(), kMarker) == 0)
                dir.erase(0, kMarker.size());
            const std::size_t cut = dir.find('/');
            dir = cut == std::string::npos ? std::string() : kMarker + dir.substr(cut + 1);
            if (rooted)
                dir = "/" + dir;
        }
        result = drive + dir + name;
    }
    return result;
}

std::string EllipsizeText(bool PathEllipsis, const std::string& Text, const QFontMetrics& Canvas,
                          int MaxWidth)
{
    if (Text.empty())
        return {};
    const QString text = Q(Text);
    if (Canvas.horizontalAdvance(text) <= MaxWidth)
        return Text;

    // Three full stops, not the single ellipsis character: the texts are
    // shown beside others written with full stops.
    const QString dots = QStringLiteral("...");
    const qsizetype lastSlash = text.lastIndexOf(u'/');
    if (PathEllipsis && lastSlash >= 0) {
        const QString tail = text.mid(lastSlash);
        const int room = MaxWidth - Canvas.horizontalAdvance(dots + tail);
        if (room >= 0)
            return (FittingPrefix(text.left(lastSlash), Canvas, room) + dots + tail).toStdString();
    }
    // At least the ellipsis, even where that is wider than MaxWidth.
    return (FittingPrefix(text, Canvas, MaxWidth - Canvas.horizontalAdvance(dots)) + dots)
        .toStdString();
}

void ClearStatusBar(TStatusBar* StatusBar)
{
    for (int i = 0; i < StatusBar->PanelCount(); ++i)
        StatusBar->SetPanelText(i, std::string());
}

// --- the window -------------------------------------------------------------

template <typename... Args>
auto TForm1::Handler(void (TForm1::*method)(Args...))
{
    return [this, method](Args... args) { IECallGuarded([&] { (this->*method)(args...); }); };
}

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent)
    , FInformationReader(std::make_unique<TFileInformationReader>(this))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Change Bitdepths With A IEImageListEx Memory List "));
    setWindowIcon(CreateWindowIcon());

    QFont font(QStringLiteral("Segoe UI"));
    // The form's own face where it exists, else the desktop's sans serif,
    // at 12 pixels (9 points at 96 dots per inch).
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(12);
    // The controls are sized for that narrow face; a wider stand-in
    // would clip their captions, so it is taken semi-condensed.
    if (QFontInfo(font).family() != QStringLiteral("Segoe UI"))
        font.setStretch(QFont::SemiCondensed);
    setFont(font);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToQColor(clBtnFace));
    setPalette(pal);
    setAutoFillBackground(true);

    FillImageList(ImageList1);
    CreateMenus();
    CreateControls();
    ConnectHandlers();

    // The size is the client area's; the menu bar comes on top of it, and
    // the window manager's frame around everything.
    const int menuHeight = MainMenu1->heightForWidth(kClientSize.width()) > 0
                               ? MainMenu1->heightForWidth(kClientSize.width())
                               : MainMenu1->sizeHint().height();
    resize(kClientSize.width(), menuHeight + kClientSize.height() + kStatusBarHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));

    // Focused as soon as the window is shown.
    Open2->setFocus();

    IECallGuarded([this] { FormCreate(); });
}

TForm1::~TForm1()
{
    // The children outlive this body: none of them may call a handler of the
    // half-destroyed window on its way out.
    ImageView1->OnSelectionChange = nullptr;
    ImageView1->OnTransitionStop = nullptr;
    ListView1->viewport()->removeEventFilter(this);
    QObject::disconnect(ListView1->selectionModel(), nullptr, this, nullptr);
}

void TForm1::CreateMenus()
{
    const auto item = [](QMenu* menu, const char* name, const QString& caption, bool enabled = true) {
        QAction* action = menu->addAction(caption);
        action->setObjectName(QLatin1String(name));
        action->setEnabled(enabled);
        return action;
    };
    const auto separator = [](QMenu* menu, const char* name) {
        QAction* action = menu->addSeparator();
        action->setObjectName(QLatin1String(name));
        return action;
    };

    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));

    File1 = MainMenu1->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    Open1 = item(File1, "Open1", QStringLiteral("&Open..."));
    FillFromFolder1 = item(File1, "FillFromFolder1", QStringLiteral("Fill From Folder"));
    SaveAs1 = item(File1, "SaveAs1", QStringLiteral("Save &As..."));
    N2 = separator(File1, "N2");
    Exit1 = item(File1, "Exit1", QStringLiteral("E&xit"));

    Edit1 = MainMenu1->addMenu(QStringLiteral("&Edit"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Undo1 = item(Edit1, "Undo1", QStringLiteral("&Undo"), false);
    Undo1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    N5 = separator(Edit1, "N5");
    Remove1 = item(Edit1, "Remove1", QStringLiteral("Remove"), false);
    Crop1 = item(Edit1, "Crop1", QStringLiteral("Crop"), false);
    Convert1Menu = Edit1->addMenu(QStringLiteral("Convert"));
    Convert1Menu->setObjectName(QStringLiteral("Convert1Menu"));
    Convert1 = Convert1Menu->menuAction();
    Convert1->setObjectName(QStringLiteral("Convert1"));
    Convert1->setEnabled(false);
    N32Bit1 = item(Convert1Menu, "N32Bit1", QStringLiteral("32-Bit"));
    N24Bit1 = item(Convert1Menu, "N24Bit1", QStringLiteral("24-Bit"));
    N8Bit1 = item(Convert1Menu, "N8Bit1", QStringLiteral("8-Bit"));
    N4Bit1 = item(Convert1Menu, "N4Bit1", QStringLiteral("4-Bit"));

    PopupMenuCapture1 = new QMenu(this);
    PopupMenuCapture1->setObjectName(QStringLiteral("PopupMenuCapture1"));
    CapturetheScreen1 = item(PopupMenuCapture1, "CapturetheScreen1", QStringLiteral("Capture the Screen"));
    CapturetheForegroundWindow1 = item(PopupMenuCapture1, "CapturetheForegroundWindow1",
                                       QStringLiteral("Capture the Foreground Window"));
    CapturetheForegroundWindowClient1 = item(PopupMenuCapture1, "CapturetheForegroundWindowClient1",
                                             QStringLiteral("Capture the Foreground Window Client"));

    PopupMenuColors1 = new QMenu(this);
    PopupMenuColors1->setObjectName(QStringLiteral("PopupMenuColors1"));
    ConvertTo32Bit1 = item(PopupMenuColors1, "ConvertTo32Bit1", QStringLiteral("Convert To 32-Bit"));
    ConvertTo24Bit1 = item(PopupMenuColors1, "ConvertTo24Bit1", QStringLiteral("Convert To 24-Bit"));
    ConvertTo8Bit1 = item(PopupMenuColors1, "ConvertTo8Bit1", QStringLiteral("Convert To 8-Bit"));
    ConvertTo4Bit1 = item(PopupMenuColors1, "ConvertTo4Bit1", QStringLiteral("Convert To 4-Bit"));

    PopupMenuUndo1 = new QMenu(this);
    PopupMenuUndo1->setObjectName(QStringLiteral("PopupMenuUndo1"));
}

void TForm1::CreateControls()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(client);
    auto* form = new TAnchorLayout(client, kClientSize);

    Panel1 = new QWidget(client);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    // Aligned to the left edge: full height, fixed width.
    form->AddWidget(Panel1, QRect(0, 0, 345, 553), {akLeft, akTop, akBottom});
    auto* panel = new TAnchorLayout(Panel1, QSize(345, 553));

    const auto button = [&](const char* name, const QString& caption, int image) {
        auto* b = new QPushButton(caption, Panel1);
        b->setObjectName(QLatin1String(name));
        b->setIcon(ImageList1.Icon(image));
        return b;
    };
    // The main part clicks, the arrow opens the menu.
    const auto splitButton = [&](const char* name, const QString& caption, QMenu* menu, int image) {
        auto* b = new QToolButton(Panel1);
        b->setObjectName(QLatin1String(name));
        b->setText(caption);
        b->setIcon(ImageList1.Icon(image));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setPopupMode(QToolButton::MenuButtonPopup);
        b->setMenu(menu);
        return b;
    };

    Open2 = button("Open2", QStringLiteral("Open"), 12);
    Open2->setToolTip(QStringLiteral("Open a singleframe or multiframe image"));
    // Enter presses it (see keyPressEvent); this gives it the default look.
    Open2->setDefault(true);
    panel->AddWidget(Open2, QRect(16, 10, 61, 25));

    FillFromFolder2 = button("FillFromFolder2", QStringLiteral("Fill From Folder"), 19);
    FillFromFolder2->setToolTip(QStringLiteral("Load all supported image files in a folder"));
    panel->AddWidget(FillFromFolder2, QRect(83, 10, 114, 25));

    Crop2 = button("Crop2", QStringLiteral("Crop"), 17);
    Crop2->setToolTip(QStringLiteral("Crop the image to the selection"));
    Crop2->setEnabled(false);
    panel->AddWidget(Crop2, QRect(203, 10, 58, 25));

    Colors2 = splitButton("Colors2", QStringLiteral("Colors"), PopupMenuColors1, 18);
    Colors2->setEnabled(false);
    panel->AddWidget(Colors2, QRect(267, 10, 75, 25));

    ScreenCapture2 = splitButton("ScreenCapture2", QStringLiteral("Capture"), PopupMenuCapture1, 0);
    // The hint is not shown as a tooltip; it stays the button's description.
    ScreenCapture2->setAccessibleDescription(
        QStringLiteral("Capture the Screen, Foreground Window and  Foreground Window Client"));
    panel->AddWidget(ScreenCapture2, QRect(18, 41, 88, 25));

    SaveAs2 = button("SaveAs2", QStringLiteral("Save As"), 14);
    panel->AddWidget(SaveAs2, QRect(112, 41, 77, 25));

    Remove2 = button("Remove2", QStringLiteral("Remove"), 16);
    Remove2->setToolTip(QStringLiteral("Remove selected image"));
    Remove2->setEnabled(false);
    panel->AddWidget(Remove2, QRect(195, 41, 75, 25));

    // Its tooltip is set by Crop. Disabled like the other commands that need
    // a row while the list is empty.
    Undo2 = splitButton("Undo2", QStringLiteral("Undo"), PopupMenuUndo1, 13);
    Undo2->setEnabled(false);
    panel->AddWidget(Undo2, QRect(16, 72, 90, 25));

    Clear2 = button("Clear2", QStringLiteral("Clear"), 15);
    panel->AddWidget(Clear2, QRect(114, 72, 61, 25));

    Fit2 = new QCheckBox(QStringLiteral("Fit"), Panel1);
    Fit2->setObjectName(QStringLiteral("Fit2"));
    panel->AddWidget(Fit2, CheckBoxRect(Fit2, QRect(181, 76, 33, 17)));

    AlphaChannel2 = new QCheckBox(QStringLiteral("AlphaChannel"), Panel1);
    AlphaChannel2->setObjectName(QStringLiteral("AlphaChannel2"));
    AlphaChannel2->setChecked(true);
    panel->AddWidget(AlphaChannel2, CheckBoxRect(AlphaChannel2, QRect(231, 76, 93, 17)));

    Label2 = new QLabel(QStringLiteral("This demo adds all opened and captured images to a "
                                       "TIEImageListEx and demonstrates TImageIO Screen Capture "
                                       "with image information presented in the dialog, cropping, "
                                       "how to change the bitdepth and undo"),
                        Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    panel->AddWidget(Label2, QRect(16, 109, 319, 60));

    ListView1 = new QTreeWidget(Panel1);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setColumnCount(4);
    ListView1->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Filename"),
                                QStringLiteral("Dimensions"), QStringLiteral("Colors")});
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setAllColumnsShowFocus(true);
    ListView1->setIconSize(QSize(ImageList1.Width(), ImageList1.Height()));
    QHeaderView* header = ListView1->header();
    header->setStretchLastSection(false);
    header->resizeSection(0, 50);
    header->resizeSection(1, 75);
    // The two auto-sized columns share the rest of the width.
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    // A click anywhere in the list, on a row or not, is the list's click.
    ListView1->viewport()->installEventFilter(this);
    panel->AddWidget(ListView1, QRect(16, 184, 319, 323), {akLeft, akTop, akBottom});

    Label1 = new QLabel(QStringLiteral("Zoom"), Panel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    panel->AddAutoSizeWidget(Label1, QPoint(6, 527), {akLeft, akBottom});

    TrackBar1 = new TTrackBar(Panel1);
    TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
    TrackBar1->setRange(0, 3000);
    TrackBar1->setValue(100);
    TrackBar1->setPageStep(2);
    panel->AddWidget(TrackBar1, QRect(44, 526, 267, 27), {akLeft, akBottom});

    LabelZoom1 = new QLabel(QStringLiteral("100%"), Panel1);
    LabelZoom1->setObjectName(QStringLiteral("LabelZoom1"));
    panel->AddAutoSizeWidget(LabelZoom1, QPoint(317, 527), {akLeft, akBottom});

    ImageView1 = new TImageView(client);
    ImageView1->setObjectName(QStringLiteral("ImageView1"));
    ImageView1->viewport()->setCursor(Qt::ArrowCursor);
    ImageView1->SetBackgroundStyle(TImageView::iebsChessboard);
    ImageView1->SetLegacyBitmap(true);
    ImageView1->SetMouseInteractGeneral({TImageView::miSelect});
    form->AddWidget(ImageView1, QRect(353, -2, 316, 509), {akLeft, akTop, akRight, akBottom});

    Exit2 = new QPushButton(QStringLiteral("Exit"), client);
    Exit2->setObjectName(QStringLiteral("Exit2"));
    Exit2->setIcon(ImageList1.Icon(20));
    form->AddWidget(Exit2, QRect(586, 523, 75, 25), {akRight, akBottom});

    ProgressBar1 = new QProgressBar(client);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->hide();
    form->AddWidget(ProgressBar1, QRect(353, 530, 118, 17), {akLeft, akRight, akBottom});

    StatusBar1 = new TStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(kStatusBarHeight);
    for (int width : kStatusPanelWidths)
        StatusBar1->AddPanel(width);
    setStatusBar(StatusBar1);
}

void TForm1::ConnectHandlers()
{
    connect(Open2, &QPushButton::clicked, this, Handler(&TForm1::Open2Click));
    connect(Open1, &QAction::triggered, this, Handler(&TForm1::Open2Click));
    connect(FillFromFolder2, &QPushButton::clicked, this, Handler(&TForm1::FillFromFolder2Click));
    connect(FillFromFolder1, &QAction::triggered, this, Handler(&TForm1::FillFromFolder2Click));
    connect(Crop2, &QPushButton::clicked, this, Handler(&TForm1::Crop2Click));
    connect(Crop1, &QAction::triggered, this, Handler(&TForm1::Crop2Click));
    connect(ScreenCapture2, &QToolButton::clicked, this, Handler(&TForm1::ScreenCapture2Click));
    connect(SaveAs2, &QPushButton::clicked, this, Handler(&TForm1::SaveAs2Click));
    connect(SaveAs1, &QAction::triggered, this, Handler(&TForm1::SaveAs2Click));
    connect(Remove2, &QPushButton::clicked, this, Handler(&TForm1::Remove2Click));
    connect(Remove1, &QAction::triggered, this, Handler(&TForm1::Remove2Click));
    connect(Clear2, &QPushButton::clicked, this, Handler(&TForm1::Clear2Click));
    connect(Exit2, &QPushButton::clicked, this, Handler(&TForm1::Exit2Click));
    connect(Exit1, &QAction::triggered, this, Handler(&TForm1::Exit2Click));
    // "&Undo" and the main parts of "Colors" and "Undo" have no command.

    // A check box's handler runs whenever its state changes, also when a
    // command sets it.
    connect(Fit2, &QCheckBox::toggled, this, Handler(&TForm1::Fit2Click));
    connect(AlphaChannel2, &QCheckBox::toggled, this, Handler(&TForm1::AlphaChannel2Click));
    connect(TrackBar1, &QSlider::valueChanged, this, Handler(&TForm1::TrackBar1Change));

    connect(CapturetheScreen1, &QAction::triggered, this, Handler(&TForm1::CapturetheScreen1Click));
    connect(CapturetheForegroundWindow1, &QAction::triggered, this,
            Handler(&TForm1::CapturetheForegroundWindow1Click));
    connect(CapturetheForegroundWindowClient1, &QAction::triggered, this,
            Handler(&TForm1::CapturetheForegroundWindowClient1Click));

    connect(PopupMenuColors1, &QMenu::aboutToShow, this, Handler(&TForm1::PopupMenuColors1Popup));
    // Whatever emptied the undo store since, the menu offers only items
    // that can still be undone.
    connect(PopupMenuUndo1, &QMenu::aboutToShow, this, [this] { IECallGuarded([this] { SyncUndoMenu(); }); });
    // Clear disables "Save As" and "Clear"; a new row, by whichever command,
    // gives them something to work on again.
    connect(ListView1->model(), &QAbstractItemModel::rowsInserted, this, [this] {
        SaveAs1->setEnabled(true);
        SaveAs2->setEnabled(true);
        Clear2->setEnabled(true);
    });
    for (auto [item, menuItem, handler] :
         {std::tuple(ConvertTo32Bit1, N32Bit1, &TForm1::ConvertTo32Bit1Click),
          std::tuple(ConvertTo24Bit1, N24Bit1, &TForm1::ConvertTo24Bit1Click),
          std::tuple(ConvertTo8Bit1, N8Bit1, &TForm1::ConvertTo8Bit1Click),
          std::tuple(ConvertTo4Bit1, N4Bit1, &TForm1::ConvertTo4Bit1Click)}) {
        connect(item, &QAction::triggered, this, Handler(handler));
        connect(menuItem, &QAction::triggered, this, Handler(handler));
    }

    // One call per row whose selection changes, deselections first.
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                const auto report = [this](const QItemSelection& rows, bool isSelected) {
                    for (const QModelIndex& index : rows.indexes()) {
                        if (index.column() != 0 || !index.isValid())
                            continue;
                        QTreeWidgetItem* item = ListView1->topLevelItem(index.row());
                        IECallGuarded([&] { ListView1SelectItem(item, isSelected); });
                    }
                };
                report(deselected, false);
                report(selected, true);
            });

    ImageView1->OnSelectionChange = [this](TImageView*) {
        IECallGuarded([this] { ImageView1SelectionChange(); });
    };
    ImageView1->OnTransitionStop = [this](TImageView*) {
        IECallGuarded([this] { ImageView1TransitionStop(); });
    };

    // The dialogs guard their events themselves.
    FileOpenDialog1.OnExecute = [this](TIEFileDialog*) { FileOpenDialog1Execute(); };
    FileOpenDialog1.OnSelectionChange = [this](TIEFileDialog*) { FileOpenDialog1SelectionChange(); };
    FileSaveDialog1.OnExecute = [this](TIEFileDialog*) { FileSaveDialog1Execute(); };
    FileSaveDialog1.OnSelectionChange = [this](TIEFileDialog*) { FileSaveDialog1SelectionChange(); };
    FileSaveDialog1.OnTypeChange = [this](TIEFileDialog*) { FileSaveDialog1TypeChange(); };
}

void TForm1::closeEvent(QCloseEvent* event)
{
    TCloseAction action = caHide;
    if (!IECallGuarded([&] { FormClose(action); }) || action == caNone) {
        event->ignore();
        return;
    }
    if (action == caMinimize) {
        event->ignore();
        showMinimized();
        return;
    }
    // caHide and caFree both end the program: this is its main window.
    QMainWindow::closeEvent(event);
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    // Enter presses the focused push button, and otherwise the default
    // button "Open", wherever the focus is (a list or a check box has no use
    // for the key).
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        QWidget* focus = focusWidget();
        if (qobject_cast<QPushButton*>(focus) || qobject_cast<QToolButton*>(focus)) {
            auto* focused = static_cast<QAbstractButton*>(focus);
            if (focused->isEnabled())
                focused->click();
        } else if (Open2->isEnabled() && Open2->isVisible()) {
            Open2->click();
        }
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ListView1->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        // After the list has handled the release: a click on an empty part
        // clears the selection only then.
        QMetaObject::invokeMethod(this, [this] { IECallGuarded([this] { ListView1Click(); }); },
                                  Qt::QueuedConnection);
    return QMainWindow::eventFilter(watched, event);
}

// --- creation and closing ---------------------------------------------------

void TForm1::FormCreate()
{
    FIEImageListEx = std::make_unique<TIEImageListEx>();
    // Every command stores exactly one undo snapshot itself.
    ImageView1->Proc()->SetAutoUndo(false);
    ImageView1->Proc()->SetUndoLimit(99);
    ImageView1->SetChessboardStyle(8, TImageView::bsSolid, clNone, clNone);
    Undo1->setEnabled(ImageView1->Proc()->CanUndo());
    // A long load through the view keeps the window painted (input waits),
    // at most every 40 milliseconds so that the load is not slowed down.
    ImageView1->IO()->OnProgress = [this, last = std::optional<std::int64_t>()](TImageIO*, int) mutable {
        const std::int64_t now = PaintClock();
        if (!last || now - *last >= 40) {
            ProcessPaintMessages();
            last = now;
        }
    };

    FileOpenDialog1.ClearFileTypes();
    FileOpenDialog1.AddFileType("All Files (*.*)", "*.*");
    // The repeated patterns are kept as they are.
    FileOpenDialog1.AddFileType("Common Graphic Files",
                                "*.tif;*.gif;*.png;*.png;*.apf;*.cur;*.pcx;*.ani;*.gif;*.png;*.jpg;"
                                "*.jpeg;*.bmp;*.tif;*.tiff;*.ico;*.emf;*.wmf");
    FileOpenDialog1.AddFileType("JPEG Bitmap (JPG;JPEG;JPE;JIF)", "*.jpg;*.jpeg;*.jpe;*.jif");
    FileOpenDialog1.AddFileType("TIFF Bitmap (TIF;TIFF;FAX;G2N;G3F;XIF)",
                                "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif");
    FileOpenDialog1.AddFileType("CompuServe Bitmap (GIF)", "*.gif");
    FileOpenDialog1.AddFileType("PaintBrush (PCX)", "*.pcx");
    FileOpenDialog1.AddFileType("Windows Bitmap (BMP;DIB;RLE)", "*.bmp;*.dib;*.rle");
    FileOpenDialog1.AddFileType("Windows Icon (ICO)", "*.ico");
    FileOpenDialog1.AddFileType("Portable Network Graphics (PNG)", "*.png");
    FileOpenDialog1.AddFileType("DICOM Bitmap (DCM;DIC;DICOM;V2)", "*.dcm;*.dic;*.dicom;*.v2");
    FileOpenDialog1.AddFileType("Windows Metafile (WMF)", "*.wmf");
    FileOpenDialog1.AddFileType("Targa Bitmap (TGA;TARGA;VDA;ICB;VST;PIX)",
                                "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix");
    FileOpenDialog1.AddFileType("Portable Pixmap, GrayMap, BitMap (PXM;PPM;PGM;PBM)",
                                "*.pxm;*.ppm;*.pgm;*.pbm");
    FileOpenDialog1.AddFileType("Wireless Bitmap (WBMP)", "*.wbmp");
    FileOpenDialog1.AddFileType("JPEG2000 (JP2)", "*.jp2");
    FileOpenDialog1.AddFileType("JPEG2000 Code Stream (J2K;JPC;J2C)", "*.j2k;*.jpc;*.j2c");
    FileOpenDialog1.AddFileType("Multipage PCX (DCX)", "*.dcx");
    FileOpenDialog1.AddFileType("Camera RAW (CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2)",
                                "*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;"
                                "*.dcr;*.sr2");
    FileOpenDialog1.AddFileType("Photoshop PSD (PSD)", "*.psd");
    FileOpenDialog1.AddFileType("Microsoft HD Photo (WDP;HDP)", "*.wdp;*.hdp");

    // The 1-based position is the type index the type-change handler maps
    // to an extension.
    FileSaveDialog1.ClearFileTypes();
    FileSaveDialog1.AddFileType("JPEG Bitmap (JPG)", "*.jpg");
    FileSaveDialog1.AddFileType("JPEG Bitmap (JPEG)", "*.jpeg");
    FileSaveDialog1.AddFileType("CompuServe Bitmap (GIF)", "*.gif");
    FileSaveDialog1.AddFileType("TIFF Bitmap (TIF)", "*.tif");
    FileSaveDialog1.AddFileType("TIFF Bitmap (TIFF)", "*.tiff");
    FileSaveDialog1.AddFileType("PaintBrush (PCX)", "*.pcx");
    FileSaveDialog1.AddFileType("Portable Network Graphics (PNG)", "*.png");
    FileSaveDialog1.AddFileType("Windows Icons (*.ico)", "*.ico");
    FileSaveDialog1.AddFileType("OS/2 Bitmap (BMP)", "*.bmp");
    FileSaveDialog1.AddFileType("Targa Bitmap (TGA)", "*.tga");
    FileSaveDialog1.AddFileType("Portable PixMap (PXM)", "*.pxm");
    FileSaveDialog1.AddFileType("Portable PixMap (PPM)", "*.ppm");
    FileSaveDialog1.AddFileType("Portable GreyMap (PGM)", "*.pgm");
    FileSaveDialog1.AddFileType("Portable Bitmap (PBM)", "*.pbm");
    FileSaveDialog1.AddFileType("JPEG2000 (JP2)", "*.jp2");
    FileSaveDialog1.AddFileType("JPEG2000 Code Stream (J2K)", "*.j2k");
    FileSaveDialog1.AddFileType("Multipage PCX (DCX)", "*.dcx");
    FileSaveDialog1.AddFileType("Microsoft HD Photo (WDP)", "*.wdp");
    FileSaveDialog1.AddFileType("Microsoft HD Photo (HDP)", "*.hdp");
}

void TForm1::FormClose(TCloseAction&)
{
    if (FIEImageListEx) {
        FIEImageListEx->Clear();
        FIEImageListEx.reset();
    }
}

void TForm1::Exit2Click()
{
    close();
}

// --- opening and the list ---------------------------------------------------

namespace {

// "640 x 480 pixels": the dimensions text of a row.
std::string RowDimensions(int Width, int Height)
{
    return FormatThousands(Width) + " x " + FormatThousands(Height) + " pixels";
}

// "640 pixels x 480 pixels": the dimensions text of an entry.
std::string EntryDimensions(int Width, int Height)
{
    return FormatThousands(Width) + " pixels x " + FormatThousands(Height) + " pixels";
}

// The colour text of a bit depth, with "bit" or "Bit" as each caller uses it.
std::string ColorText(int BitDepth, const char* Bit)
{
    return BitDepth == 32 ? std::string("RGBA 32-") + Bit : "RGB " + std::to_string(BitDepth) + "-" + Bit;
}

// The colour text of a frame of a multi-frame file, its row's and its
// entry's alike: "RGBA 32-Bit", otherwise "RGB 8-bit" and so on.
std::string FrameColorText(int BitDepth)
{
    return BitDepth == 32 ? std::string("RGBA 32-Bit") : ColorText(BitDepth, "bit");
}

// Told once when a frame of a multi-frame file fails: it and the frames
// after it are left out.
std::string SkippedFramesMessage(int Skipped, int Frames)
{
    return "The image could not be loaded and maybe corrupt. Skipping " + FormatThousands(Skipped) + " of " +
           FormatThousands(Frames) + " frames...";
}

std::string FolderOf(const std::string& Path)
{
    const std::size_t slash = Path.find_last_of('/');
    return slash == std::string::npos ? std::string() : Path.substr(0, slash);
}

std::string FilePartOf(const std::string& Path)
{
    const std::size_t slash = Path.find_last_of('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Holds the list's repainting off for as long as it lives.
class TSuspendRepaint
{
public:
    explicit TSuspendRepaint(QWidget* w)
        : m_widget(w)
    {
        m_widget->setUpdatesEnabled(false);
    }
    ~TSuspendRepaint() { m_widget->setUpdatesEnabled(true); }
    TSuspendRepaint(const TSuspendRepaint&) = delete;
    TSuspendRepaint& operator=(const TSuspendRepaint&) = delete;

private:
    QWidget* m_widget;
};

const char* const kCaptionPrefix = "Change Bitdepths With A IEImageListEx Memory List- ";

} // namespace

void TForm1::Open2Click()
{
    FileOpenDialog1.SetFileTypeIndex(2);
    FileOpenDialog1.SetFileName(std::string());
    if (!FileOpenDialog1.Execute(this))
        return;

    FIEImageListEx->Clear();
    ListView1->clear();
    // Nothing is left for the commands that need a row, whatever the load gives.
    SetRowCommandsEnabled(false);
    Crop1->setEnabled(false);
    Crop2->setEnabled(false);
    const std::string name = FileOpenDialog1.FileName();
    const std::string ext = IEExtractFileExtLower(name);
    const int frames = IEGetFileFramesCount(name);
    TImageIO* viewIO = ImageView1->IO();
    TIOParams& viewParams = viewIO->Params();

    if (frames < 2) {
        {
            TWaitCursor wait;
            // A multi-frame open leaves the index of the frame it read last in
            // the view's record; a single image is its file's first.
            viewParams.SetImageIndex(0);
            viewIO->LoadFromFile(name, true);
        }
        if (viewIO->Aborting()) {
            ErrorBeep();
            ShowMessage("The image could not be loaded and may be corrupt.");
            return;
        }
        // Later loads and saves through the view start at the first frame too.
        viewParams.SetImageIndex(0);
        if (ext == ".ico") {
            viewParams.ICO_Background = CreateRGB(0, 0, 0);
            ImageView1->SetBackground(clBlack);
        }
        const int index =
            FIEImageListEx->AppendImageRef(std::make_unique<TIEBitmap>(*ImageView1->IEBitmap()), name);
        const int depth = viewParams.SamplesPerPixel * viewParams.BitsPerSample;
        const std::string dims = RowDimensions(viewParams.Width(), viewParams.Height());
        FIEImageListEx->SetFilename(index, name);
        FIEImageListEx->SetBitDepth(index, depth);
        FIEImageListEx->SetDimensions(index, dims);
        ImageView1->SetEnableAlphaChannel(true);
        viewParams.BMP_HandleTransparency = true;
        const std::string color = ColorText(depth, "bit");

        auto* item = new QTreeWidgetItem(ListView1);
        ListView1->setColumnWidth(0, 50);
        item->setText(0, QString::number(ListView1->topLevelItemCount()));
        item->setText(1, QString::fromStdString(viewParams.Filename));
        item->setText(2, QString::fromStdString(dims));
        item->setText(3, QString::fromStdString(color));
        FIEImageListEx->SetColor(ListView1->indexOfTopLevelItem(item), color);
        item->setIcon(0, ImageList1.Icon(10));
    } else {
        ProgressBar1->setMaximum(frames);
        ProgressBar1->setVisible(true);
        {
            TSuspendRepaint suspend(ListView1);
            // One object for every frame: an animation's composer keeps the
            // frame it drew in it, so frame k + 1 costs one frame, not k + 2.
            auto io = std::make_unique<TImageIO>();
            for (int frame = 0; frame < frames; ++frame) {
                // Whatever the extension says (".tiff", ".dcx" as well as
                // ".tif"): the index is what selects the frame.
                io->Params().SetImageIndex(frame);
                if (ext == ".ico") {
                    viewParams.ICO_Background = CreateRGB(0, 0, 0);
                    ImageView1->SetBackground(clBlack);
                }
                io->LoadFromFile(name, true);
                if (io->Aborting()) {
                    // The count came from the file itself and may be a lie:
                    // one box for the rest of the file, not one per frame.
                    ErrorBeep();
                    ShowMessage(SkippedFramesMessage(frames - frame, frames));
                    break;
                }
                ProgressBar1->setValue(frame);
                // Repaints only: a click could close the window or empty the
                // list under this loop; input waits until the file is read.
                ProcessPaintMessages();

                const TIOParams& p = io->Params();
                const int index =
                    FIEImageListEx->AppendImageRef(std::make_unique<TIEBitmap>(*io->IEBitmap()), name);
                const int depth = p.BitsPerSample * p.SamplesPerPixel;
                FIEImageListEx->SetFilename(index, name);
                FIEImageListEx->SetBitsPerSample(index, p.BitsPerSample);
                FIEImageListEx->SetSamplesPerPixel(index, p.SamplesPerPixel);
                FIEImageListEx->SetBitDepth(index, depth);

                const std::string color = FrameColorText(depth);
                auto* item = new QTreeWidgetItem(ListView1);
                item->setText(0, QString::number(ListView1->topLevelItemCount()));
                item->setIcon(0, ImageList1.Icon(12));
                item->setText(1, QString::fromStdString(name));
                item->setText(2, QString::fromStdString(RowDimensions(p.Width(), p.Height())));
                item->setText(3, QString::fromStdString(color));
                FIEImageListEx->SetDimensions(index, EntryDimensions(p.Width(), p.Height()));
                FIEImageListEx->SetColor(index, color);
                viewParams.Assign(io->Params());
            }
        }
        // Full at once rather than creeping up to it.
        ProgressBar1->setValue(ProgressBar1->maximum());
        ProgressBar1->setValue(ProgressBar1->maximum() - 1);
        ProgressBar1->setValue(ProgressBar1->maximum());
        ProgressBar1->repaint();
        QThread::msleep(500);
        if (const int rows = ListView1->topLevelItemCount(); rows > 0)
            ListView1->setCurrentItem(ListView1->topLevelItem(rows - 1));
        // The selected last row is there to work on.
        SetRowCommandsEnabled(!ListView1->selectedItems().isEmpty());
        ProgressBar1->setValue(0);
        ProgressBar1->setVisible(false);
    }

    ImageView1->Proc()->ClearAllUndo();
    SyncUndoMenu();
    Undo1->setEnabled(ImageView1->Proc()->CanUndo());
    setWindowTitle(QString::fromStdString(kCaptionPrefix + name));
    const QFontMetrics canvas(font());
    StatusBar1->SetPanelText(0, ShortenFolderPath(FolderOf(name), canvas, 275));
    StatusBar1->SetPanelText(1, EllipsizeText(false, FilePartOf(name), canvas, 225));
}

void TForm1::ListView1SelectItem(QTreeWidgetItem*, bool Selected)
{
    if (!Selected || FIEImageListEx->ImageCount() != ListView1->topLevelItemCount())
        return;
    QTreeWidgetItem* current = ListView1->currentItem();
    const int index = current ? ListView1->indexOfTopLevelItem(current) : -1;
    TIEBitmap* entry = FIEImageListEx->Image(index);
    TIOParams& viewParams = ImageView1->IO()->Params();

    ImageView1->IEBitmap()->Assign(*entry);
    viewParams.Filename = FIEImageListEx->Filename(index);
    if (TBitmap* bitmap = ImageView1->Bitmap())
        bitmap->SetModified(false);
    ImageView1->Update();

    const int depth = FIEImageListEx->BitDepth(index);
    if (depth == 32) {
        ImageView1->SetBackgroundStyle(TImageView::iebsChessboard);
        ImageView1->SetBackground(clBtnFace);
    } else {
        ImageView1->SetBackgroundStyle(TImageView::iebsSolid);
        ImageView1->SetBackground(TColor(0xFFFFFF));
    }
    ImageView1->Update();

    if (Fit2->isChecked()) {
        ImageView1->SetAutoShrink(true);
        ImageView1->Fit(true, 0);
        ImageView1->Update();
    } else {
        ImageView1->SetZoom(100);
        ImageView1->Update();
    }

    const std::string dims =
        EntryDimensions(ImageView1->IEBitmap()->Width(), ImageView1->IEBitmap()->Height());
    const std::string color = ColorText(depth, "Bit");
    FFilePath = FIEImageListEx->Filename(index);
    setWindowTitle(QString::fromStdString(kCaptionPrefix + FFilePath));
    const QFontMetrics canvas(font());
    StatusBar1->SetPanelText(0, ShortenFolderPath(FolderOf(FFilePath), canvas, 275));
    StatusBar1->SetPanelText(1, EllipsizeText(false, FilePartOf(FFilePath), canvas, 225));
    StatusBar1->SetPanelText(2, dims);
    StatusBar1->SetPanelText(3, color);
    StatusBar1->SetPanelText(4, FileTypeStr(viewParams));
    StatusBar1->SetPanelText(5, depth == 32 ? "Has AlphaChannel" : "No AlphaChannel");
}

void TForm1::ListView1Click()
{
    SetRowCommandsEnabled(!ListView1->selectedItems().isEmpty());
}

void TForm1::SetRowCommandsEnabled(bool Enabled)
{
    Remove1->setEnabled(Enabled);
    Remove2->setEnabled(Enabled);
    Undo1->setEnabled(Enabled);
    Undo2->setEnabled(Enabled);
    Convert1->setEnabled(Enabled);
    Colors2->setEnabled(Enabled);
}

// --- screen capture ---------------------------------------------------------

namespace {

// Keeps the window minimised for its lifetime, so that a capture shows what
// is under it, and gives it back its earlier state (normal, maximised) on
// every way out.
class TMinimizedWindow
{
public:
    explicit TMinimizedWindow(QWidget* Window)
        : fWindow(Window)
        , fState(Window->windowState() & ~Qt::WindowMinimized)
    {
        fWindow->setWindowState(fState | Qt::WindowMinimized);
    }
    ~TMinimizedWindow() { Restore(); }
    TMinimizedWindow(const TMinimizedWindow&) = delete;
    TMinimizedWindow& operator=(const TMinimizedWindow&) = delete;

    void Restore()
    {
        if (fRestored)
            return;
        fRestored = true;
        fWindow->setWindowState(fState);
        // A window closed during the wait stays closed.
        if (fWindow->isVisible())
            fWindow->activateWindow();
    }

private:
    QWidget* fWindow;
    Qt::WindowStates fState;
    bool fRestored = false;
};

// Waits while the window keeps painting; no click or key reaches a handler
// meanwhile (they wait until the command is over).
void WaitPainting(std::chrono::milliseconds Delay)
{
    QEventLoop loop;
    QTimer::singleShot(Delay, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

void TForm1::ScreenCapture2Click()
{
    // The name first: without a desktop folder nothing happens at all.
    const std::string name = GetDesktopFolder() + "Desktop Capture.png";
    TMinimizedWindow minimized(this);
    WaitPainting(CaptureDelay);
    // Closed while waiting.
    if (!FIEImageListEx)
        return;
    auto io = std::make_unique<TImageIO>();
    if (!io->CaptureFromScreen(iecsScreen, -1, 0)) {
        minimized.Restore();
        CaptureFailed();
        return;
    }
    const int index = FIEImageListEx->AppendImageRef(std::make_unique<TIEBitmap>(*io->IEBitmap()), name);
    AddCaptureRow(QString::number(index), index, *io, name, 0);
    // Selected while the window is still minimised.
    ListView1->setCurrentItem(ListView1->topLevelItem(ListView1->topLevelItemCount() - 1));
    SetRowCommandsEnabled(!ListView1->selectedItems().isEmpty());
    io.reset();
}

void TForm1::CapturetheScreen1Click()
{
    CaptureIntoNewRow(iecsScreen, "Desktop Capture", 0);
}

void TForm1::CapturetheForegroundWindow1Click()
{
    CaptureIntoNewRow(iecsForegroundWindow, "Foreground Window Capture", 1);
}

void TForm1::CapturetheForegroundWindowClient1Click()
{
    CaptureIntoNewRow(iecsForegroundWindowClient, "Foreground Window Client Capture", 2);
}

void TForm1::CaptureIntoNewRow(TIECSSource Source, const char* NameText, int Icon)
{
    const std::string desktop = GetDesktopFolder();
    if (FIEImageListEx->ImageCount() > 0 &&
        MessageDlg("Clear the existing frames?", mtConfirmation, {mbYes, mbNo}) == mrYes) {
        FIEImageListEx->Clear();
        ListView1->clear();
        ImageView1->Blank();
        // Nothing is left for the commands that need a row, should the
        // capture fail.
        SetRowCommandsEnabled(false);
        Crop1->setEnabled(false);
        Crop2->setEnabled(false);
        // The snapshots are of images that are gone from the list: an undo
        // item would put one of them into a capture's row.
        ImageView1->Proc()->ClearAllUndo();
        ClearUndoMenu();
        Undo1->setEnabled(false);
    }

    TMinimizedWindow minimized(this);
    WaitPainting(CaptureDelay);
    if (!FIEImageListEx)
        return;
    auto io = std::make_unique<TImageIO>();
    if (!io->CaptureFromScreen(Source, -1, 0)) {
        minimized.Restore();
        CaptureFailed();
        return;
    }
    // The row's number once it is added.
    const int number = ListView1->topLevelItemCount() + 1;
    const std::string name = desktop + NameText + std::to_string(number) + ".png";
    ImageView1->IO()->Params().Filename = name;
    const int index = FIEImageListEx->AppendImageRef(std::make_unique<TIEBitmap>(*io->IEBitmap()), name);
    FIEImageListEx->SetFilename(index, name);
    AddCaptureRow(QString::number(number), index, *io, name, Icon);
    io.reset();
    minimized.Restore();

    QTreeWidgetItem* last = ListView1->topLevelItem(ListView1->topLevelItemCount() - 1);
    ListView1->setCurrentItem(last);
    last->setSelected(true);
    SetRowCommandsEnabled(!ListView1->selectedItems().isEmpty());
}

void TForm1::AddCaptureRow(const QString& Caption, int Index, TImageIO& Io, const std::string& Name, int Icon)
{
    const TIOParams& p = Io.Params();
    const int depth = p.SamplesPerPixel * p.BitsPerSample;
    const int width = Io.IEBitmap()->Width(), height = Io.IEBitmap()->Height();
    const std::string color = FrameColorText(depth);
    FIEImageListEx->SetBitDepth(Index, depth);
    FIEImageListEx->SetDimensions(Index, EntryDimensions(width, height));
    FIEImageListEx->SetColor(Index, color);

    auto* item = new QTreeWidgetItem(ListView1);
    item->setText(0, Caption);
    item->setIcon(0, ImageList1.Icon(Icon));
    item->setText(1, Q(Name));
    item->setText(2, Q(RowDimensions(width, height)));
    item->setText(3, Q(color));
}

void TForm1::CaptureFailed()
{
    ErrorBeep();
    ShowMessage("The screen could not be captured.");
}

// --- colour depth -----------------------------------------------------------

namespace {

const char* const kPlainCaption = "Change Bitdepths With A IEImageListEx Memory List";
const char* const kUndoSerialProperty = "UndoSerial";
// Where a save below 32 bits puts transparent pixels; the commands flatten
// onto the same colour, so that the list shows the picture that is saved.
constexpr TColor kFlattenBackground = 0xFFFFFF;

std::uint64_t UndoSerialOf(const QAction* Item)
{
    return Item->property(kUndoSerialProperty).toULongLong();
}

} // namespace

struct TForm1::TDepthCommand {
    int Depth;
    const char* UndoCaption; // followed by the 0-based row
    const char* ItemCaption; // followed by the 1-based row
    int BitsPerSample, SamplesPerPixel;
    int Colors;               // 0: no colour reduction
    bool TransparentCorner;   // the bottom-left pixel's colour becomes transparent
    bool Deselect;            // the view's selection goes
    bool BmpTransparency;     // a BMP file keeps its transparency when saved
    TImageView::TIEBackgroundStyle Style;
    TColor Background;
    const char* FixedPanel3;  // nullptr: the colour text
};

int TForm1::SelectedRow() const
{
    const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
    return selected.isEmpty() ? -1 : ListView1->indexOfTopLevelItem(selected.front());
}

void TForm1::SetIconBitCount(int Row, int Depth)
{
    // An icon directory holds at most that many images; a later row is
    // converted all the same, it only has no icon entry to describe it.
    if (Row >= 0 && Row < TIEIcoArray<int>::MaxCount)
        ImageView1->IO()->Params().ICO_BitCount[Row] = Depth;
}

void TForm1::SaveUndoWithItem(const std::string& UndoCaption, const std::string& ItemCaption, int Row)
{
    TImageProc* proc = ImageView1->Proc();
    const std::uint64_t before = proc->UndoList().Serials(proc->UndoCount() - 1);
    proc->SaveUndo(UndoCaption, ieuImage, false, 0, nullptr);
    const std::uint64_t after = proc->UndoList().Serials(proc->UndoCount() - 1);
    // An image too small for a snapshot gets no item: it would undo nothing.
    if (after != 0 && after != before) {
        QAction* item = PopupMenuUndo1->addAction(Q(ItemCaption));
        item->setData(Row + 1);
        item->setProperty(kUndoSerialProperty, QVariant::fromValue<qulonglong>(after));
        connect(item, &QAction::triggered, this, [this, item] {
            IECallGuarded([this, item] { UndoPopupItemClick(item); });
        });
    }
    // The store drops its oldest snapshots beyond its limit.
    SyncUndoMenu();
}

void TForm1::RemoveUndoItem(QAction* Item)
{
    PopupMenuUndo1->removeAction(Item);
    // It may be the item whose click is running.
    Item->deleteLater();
}

void TForm1::SyncUndoMenu()
{
    const TIEUndoStore& store = ImageView1->Proc()->UndoList();
    for (QAction* item : PopupMenuUndo1->actions())
        if (store.IndexOfSerial(UndoSerialOf(item)) < 0)
            RemoveUndoItem(item);
}

void TForm1::ClearUndoMenu()
{
    for (QAction* item : PopupMenuUndo1->actions())
        RemoveUndoItem(item);
}

void TForm1::ConvertSelected(const TDepthCommand& Command)
{
    const int row = SelectedRow();
    // Without a row there is nothing to convert into: no undo copy, no item.
    if (row < 0 || row >= FIEImageListEx->ImageCount() || ImageView1->IEBitmap()->IsEmpty())
        return;
    TWaitCursor wait;
    TImageProc* proc = ImageView1->Proc();
    TIOParams& params = ImageView1->IO()->Params();

    SaveUndoWithItem(Command.UndoCaption + std::to_string(row), Command.ItemCaption + std::to_string(row + 1), row);
    Undo1->setToolTip(Q(Command.ItemCaption + std::to_string(row + 1)));
    if (Command.BmpTransparency && IEExtractFileExtLower(FFilePath) == ".bmp")
        params.BMP_HandleTransparency = true;
    if (Command.Deselect)
        ImageView1->Deselect();
    params.Filename = FIEImageListEx->Filename(row);
    params.BitsPerSample = Command.BitsPerSample;
    params.SamplesPerPixel = Command.SamplesPerPixel;
    FIEImageListEx->SetBitDepth(row, Command.Depth);
    SetIconBitCount(row, Command.Depth);
    // Below 32 bits transparency cannot be kept: the picture is flattened
    // onto white first, as a save at that depth does, so that the colours
    // chosen are the ones that are seen and the hidden pixels do not show.
    if (Command.Depth != 32 && ImageView1->HasAlphaChannel(false))
        proc->RemoveAlphaChannel(true, kFlattenBackground);
    if (Command.Colors > 0)
        proc->ConvertTo(Command.Colors, ieOrdered);
    ImageView1->Update();
    if (Command.TransparentCorner) {
        const TIEBitmap* image = ImageView1->IEBitmap();
        const TRGB corner = image->Pixels(0, image->Height() - 1);
        proc->SetTransparentColors(corner, corner, 0);
        ImageView1->Update();
    }

    const std::string color = Command.Depth == 32
                                  ? std::string("RGBA 32-bit")
                                  : "RGB " + std::to_string(params.SamplesPerPixel * params.BitsPerSample) + "-bit";
    if (QTreeWidgetItem* item = ListView1->topLevelItem(row); item && SelectedRow() == row) {
        TSuspendRepaint suspend(ListView1);
        const TIEBitmap* image = ImageView1->IEBitmap();
        item->setText(0, QString::number(row + 1));
        item->setText(2, Q(RowDimensions(image->Width(), image->Height())));
        item->setText(3, Q(color));
    }
    FIEImageListEx->SetColor(row, color);
    ImageView1->SetBackgroundStyle(Command.Style);
    ImageView1->SetBackground(Command.Background);
    StatusBar1->SetPanelText(3, Command.FixedPanel3 ? std::string(Command.FixedPanel3) : color);
    StatusBar1->SetPanelText(4, ImageView1->HasAlphaChannel(false) ? "Has AlphaChannel" : "No AlphaChannel");
    if (FIEImageListEx->ImageCount() == ListView1->topLevelItemCount())
        FIEImageListEx->Replace(*ImageView1->IEBitmap(), row);
    if (TBitmap* bitmap = ImageView1->Bitmap())
        bitmap->SetModified(true);
    ImageView1->ImageChange(2);
    Undo1->setEnabled(proc->CanUndo());
}

void TForm1::PopupMenuColors1Popup()
{
    // Without a row the items keep the states of the last opening.
    const int row = SelectedRow();
    if (row < 0 || row >= FIEImageListEx->ImageCount())
        return;
    const int depth = FIEImageListEx->BitDepth(row);
    ConvertTo32Bit1->setEnabled(depth != 32);
    ConvertTo24Bit1->setEnabled(depth != 24);
    ConvertTo8Bit1->setEnabled(depth != 8);
    ConvertTo4Bit1->setEnabled(depth != 4);
}

void TForm1::ConvertTo32Bit1Click()
{
    static const TDepthCommand command{32,    "Converting To 32-Bit ", "Converting To 32-Bit ",  8, 4, 0, true,
                                       false, false, TImageView::iebsChessboard, clBtnFace, nullptr};
    ConvertSelected(command);
}

void TForm1::ConvertTo24Bit1Click()
{
    static const TDepthCommand command{24,   "Converting To 24-Bit ", "Converting To 24-Bit ",   8, 3, 0, false,
                                       true, true, TImageView::iebsSolid, TColor(0xFFFFFF), nullptr};
    ConvertSelected(command);
}

void TForm1::ConvertTo8Bit1Click()
{
    static const TDepthCommand command{8,     "Converting To 8-Bit ", "Converting To 8-Bit ", 8, 1, 256, false,
                                       false, false, TImageView::iebsSolid, clWindow, nullptr};
    ConvertSelected(command);
}

void TForm1::ConvertTo4Bit1Click()
{
    static const TDepthCommand command{4,    "Convert To 4-bit ", "Converting To 4-Bit ", 4, 1, 16, false,
                                       true, true, TImageView::iebsSolid, TColor(0xFFFFFF), "RGB 4-Bit "};
    ConvertSelected(command);
}

void TForm1::UndoPopupItemClick(QObject* Sender)
{
    auto* item = qobject_cast<QAction*>(Sender);
    if (!item)
        return;
    const int tag = item->data().toInt();
    const int row = SelectedRow();
    if (row < 0 || tag != row + 1) {
        ErrorBeep();
        ShowMessage("The undo could not be done because the selected undo is for a different frame.");
        return;
    }
    TImageProc* proc = ImageView1->Proc();
    const TIEUndoStore& store = proc->UndoList();
    const int chosen = store.IndexOfSerial(UndoSerialOf(item));
    if (chosen < 0) {
        // Its snapshot is gone; so is the item.
        RemoveUndoItem(item);
        Undo1->setEnabled(proc->CanUndo());
        return;
    }
    if (row >= FIEImageListEx->ImageCount())
        return;

    // The image as it was before the item's command, then the snapshots of
    // the changes made to this row after it (they no longer apply) go with
    // their items; those of other rows stay.
    proc->UndoAt(proc->UndoCount() - 1 - chosen, false);
    std::vector<QAction*> undone;
    for (QAction* other : PopupMenuUndo1->actions())
        if (other == item || (other->data().toInt() == tag && store.IndexOfSerial(UndoSerialOf(other)) > chosen))
            undone.push_back(other);
    for (QAction* other : undone) {
        const int index = store.IndexOfSerial(UndoSerialOf(other));
        if (index >= 0)
            proc->ClearUndoAt(proc->UndoCount() - 1 - index);
        RemoveUndoItem(other);
    }

    TIEBitmap* image = ImageView1->IEBitmap();
    FIEImageListEx->Replace(*image, row);
    const std::string dims = RowDimensions(image->Width(), image->Height());
    FIEImageListEx->SetDimensions(row, dims);
    const int depth = ImageView1->HasAlphaChannel(false) ? 32 : image->BitCount();
    const std::string color = depth == 32 ? std::string("RGBA 32-Bit") : "RGB " + std::to_string(depth) + "-bit";
    if (QTreeWidgetItem* rowItem = ListView1->topLevelItem(row)) {
        rowItem->setText(2, Q(dims));
        rowItem->setText(3, Q(color));
    }
    FIEImageListEx->SetBitDepth(row, depth);
    FIEImageListEx->SetColor(row, color);
    Undo1->setEnabled(proc->CanUndo());
    StatusBar1->SetPanelText(2, dims);
    StatusBar1->SetPanelText(3, color);
}

// --- crop, remove, clear and the view options -------------------------------

void TForm1::Crop2Click()
{
    const int row = SelectedRow();
    // Nothing to crop into, or nothing to crop to: no undo item for a crop
    // that would change nothing.
    if (row < 0 || row >= FIEImageListEx->ImageCount() || !ImageView1->Selected())
        return;
    TImageProc* proc = ImageView1->Proc();
    const std::string hint = "Crop " + std::to_string(row + 1);
    SaveUndoWithItem("Crop " + std::to_string(row), hint, row);
    Undo2->setToolTip(Q(hint));
    proc->CropSel(false, clNone);

    TIEBitmap* image = ImageView1->IEBitmap();
    const std::string dims = RowDimensions(image->Width(), image->Height());
    {
        TSuspendRepaint suspend(ListView1);
        if (QTreeWidgetItem* item = ListView1->topLevelItem(row))
            item->setText(2, Q(dims));
    }
    FIEImageListEx->Replace(*image, row);
    const TIEBitmap* ioImage = ImageView1->IO()->IEBitmap();
    FIEImageListEx->SetDimensions(row, EntryDimensions(ioImage->Width(), ioImage->Height()));
    ImageView1->Deselect();
    Crop1->setEnabled(ImageView1->Selected());
    Crop2->setEnabled(ImageView1->Selected());
    Undo1->setEnabled(proc->CanUndo());
    Undo2->setEnabled(proc->CanUndo());
    StatusBar1->SetPanelText(2, dims);
}

void TForm1::Remove2Click()
{
    const int row = SelectedRow();
    if (row < 0 || row >= FIEImageListEx->ImageCount())
        return;
    FIEImageListEx->Remove(row);
    {
        TSuspendRepaint suspend(ListView1);
        delete ListView1->takeTopLevelItem(row);
        // No row is selected afterwards, whichever row the list moved to.
        ListView1->clearSelection();
        ListView1->setCurrentItem(nullptr);
        ListView1->viewport()->update();
    }
    FFilePath.clear();
    ImageView1->IO()->Params().Filename.clear();
    ImageView1->Blank();
    setWindowTitle(QString::fromUtf8(kPlainCaption));
    ImageView1->Proc()->ClearAllUndo();
    Undo1->setEnabled(ImageView1->Proc()->CanUndo());
    ClearUndoMenu();
    ClearStatusBar(StatusBar1);
    // Nothing is selected to work on.
    SetRowCommandsEnabled(false);
    Crop1->setEnabled(false);
    Crop2->setEnabled(false);
}

void TForm1::Clear2Click()
{
    if (MessageDlg("Clear the existing frames?", mtConfirmation, {mbYes, mbNo}) != mrYes)
        return;
    FFilePath.clear();
    ImageView1->IO()->Params().Filename.clear();
    FIEImageListEx->Clear();
    ListView1->clear();
    ImageView1->Blank();
    setWindowTitle(QString::fromUtf8(kPlainCaption));
    ImageView1->Proc()->ClearAllUndo();
    Undo1->setEnabled(ImageView1->Proc()->CanUndo());
    ClearUndoMenu();
    SetRowCommandsEnabled(false);
    Crop1->setEnabled(false);
    Crop2->setEnabled(false);
    // Nothing to save or clear until the list has a row again (see
    // ConnectHandlers).
    SaveAs1->setEnabled(false);
    SaveAs2->setEnabled(false);
    Clear2->setEnabled(false);
    ClearStatusBar(StatusBar1);
}

void TForm1::Fit2Click()
{
    const bool fit = Fit2->isChecked();
    ImageView1->SetAutoShrink(fit);
    ImageView1->Update();
    if (fit) {
        ImageView1->Fit(true, 0);
    } else {
        // The track bar keeps its position and the label its text.
        ImageView1->SetZoom(100);
    }
    Label1->setEnabled(!fit);
    TrackBar1->setEnabled(!fit);
    LabelZoom1->setEnabled(!fit);
}

void TForm1::AlphaChannel2Click()
{
    const bool alpha = AlphaChannel2->isChecked();
    ImageView1->SetEnableAlphaChannel(alpha);
    ImageView1->SetBackground(alpha ? clBtnFace : clWindow);
    ImageView1->SetBackgroundStyle(alpha ? TImageView::iebsChessboard : TImageView::iebsSolid);
    ImageView1->Update();
}

void TForm1::TrackBar1Change()
{
    const int position = TrackBar1->value();
    ImageView1->SetZoom(position);
    LabelZoom1->setText(Q(FormatThousands(position) + "%"));
}

void TForm1::ImageView1SelectionChange()
{
    // A selection drawn on what a failed open left in the view has no row to
    // crop into.
    const bool selected = ImageView1->Selected() && FIEImageListEx && FIEImageListEx->ImageCount() > 0;
    Crop1->setEnabled(selected);
    Crop2->setEnabled(selected);
}

void TForm1::ImageView1TransitionStop()
{
    const int row = SelectedRow();
    if (row < 0 || row >= FIEImageListEx->ImageCount())
        return;
    const bool alpha = FIEImageListEx->Image(row)->HasAlphaChannel(false);
    ImageView1->SetBackground(alpha ? clBtnFace : clWindow);
    ImageView1->SetBackgroundStyle(alpha ? TImageView::iebsChessboard : TImageView::iebsSolid);
    ImageView1->Update();
}

// --- saving and the dialogs' information ------------------------------------

namespace {

const char* const kSaveCaptionPrefix = "Change Bitdepths With A IEImageListEx Memory List - ";

// One information line of the file dialogs: a labelled group holding one
// text line, in the order they appear.
struct TInformationLine {
    int GroupId;
    const char* Label;
    int TextId;
};
constexpr TInformationLine kInformationLines[] = {
    {1200, "Frames", 1},    {1300, "BitDepth", 2},  {1400, "Dimensions", 3}, {1500, "DPI", 4},
    {1600, "File Type", 5}, {1700, "File Size", 6}, {1800, "Memory Size", 7},
};

std::string SizeText(std::uint64_t Bytes)
{
    return Bytes < 1024 ? std::to_string(Bytes) + " bytes" : std::to_string(Bytes / 1024) + " Kb";
}

// The bytes a bitmap of the record's size takes: 1 bit per pixel for a
// 1-bit image, 24 otherwise, rows padded to 32 bits. In 64 bits without
// sign, where even 2^31 x 2^31 pixels fit.
std::uint64_t MemoryEstimate(const TIOParams& Params)
{
    const std::uint64_t w = std::uint64_t(std::max(Params.Width(), 0));
    const std::uint64_t h = std::uint64_t(std::max(Params.Height(), 0));
    const std::uint64_t bits = Params.SamplesPerPixel == 1 && Params.BitsPerSample == 1 ? 1 : 24;
    return (w * bits + 31) / 32 * 4 * h;
}

void SetInformationLines(const TIEFileDialog& Dialog, const std::array<std::string, 7>& Lines)
{
    // Closed meanwhile: nothing to show them in.
    if (IFileDialogCustomize* customize = Dialog.Customize())
        for (std::size_t i = 0; i < Lines.size(); ++i)
            customize->SetControlLabel(kInformationLines[i].TextId, Lines[i]);
}

// How long the dialog waits for a file's information before it lets the
// user go on and shows it when it comes: long enough for the header of
// almost any file, short enough not to be felt.
constexpr std::chrono::milliseconds kInformationWait{50};

// The extension of the save dialog's file type at a 1-based index; empty
// for an index past the list.
std::string SaveTypeExtension(int Index)
{
    static const char* const kExtensions[] = {".jpg", ".jpeg", ".gif", ".tif", ".tiff", ".pcx", ".png",
                                              ".ico", ".bmp",  ".tga", ".pxm", ".ppm",  ".pgm", ".pbm",
                                              ".jp2", ".j2k",  ".dcx", ".wdp", ".hdp"};
    return Index >= 1 && Index <= int(std::size(kExtensions)) ? kExtensions[Index - 1] : "";
}

// A save that raises (a file that cannot be created, memory that cannot be
// had) has failed like one that reports it.
template <typename Save>
bool Saved(Save&& save)
{
    try {
        return save();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::array<std::string, 7> FileInformationLines(const std::string& Name)
{
    std::array<std::string, 7> lines;
    std::error_code error;
    if (!std::filesystem::is_regular_file(Name, error))
        return lines;
    TImageIO io;
    // A header that cannot be read leaves the record's defaults, which the
    // lines then show.
    io.ParamsFromFile(Name, false);
    const TIOParams& p = io.Params();
    std::uintmax_t length = std::filesystem::file_size(Name, error);
    if (error)
        length = 0;
    lines[0] = std::to_string(IEGetFileFramesCount(Name));
    lines[1] = ColorText(p.BitsPerSample * p.SamplesPerPixel, "Bit");
    lines[2] = EntryDimensions(p.Width(), p.Height());
    lines[3] = std::to_string(p.DpiX()) + " x " + std::to_string(p.DpiY());
    lines[4] = FileTypeStr(p);
    lines[5] = SizeText(length);
    lines[6] = SizeText(MemoryEstimate(p));
    return lines;
}

void TForm1::SaveAs2Click()
{
    TImageIO* viewIO = ImageView1->IO();
    // A failed open leaves its name in the record, and may leave no pixels.
    if (viewIO->Params().Filename.empty() || ImageView1->IEBitmap()->IsEmpty()) {
        ShowMessage("The image is empty.  A empty image can not be saved to a file.");
        return;
    }
    FileSaveDialog1.SetFileName(FilePartOf(FFilePath));
    FileSaveDialog1.SetDefaultExtension("bmp");
    FileSaveDialog1.SetFileTypeIndex(8);
    if (!FileSaveDialog1.Execute(this))
        return;
    const std::string path = FileSaveDialog1.FileName();
    const std::string ext = IEExtractFileExtLower(path);

    // The rows whose file-name cell names the new file once it is written.
    std::vector<int> rows;
    bool saved = false;
    {
        TWaitCursor wait;
        if (FIEImageListEx->ImageCount() >= 2 && ext == ".ico") {
            saved = SaveListAsIcon(path);
            for (int i = 0; i < FIEImageListEx->ImageCount(); ++i)
                rows.push_back(i);
        } else {
            // Two or more images under any other name: the view's image, as
            // for one image, rather than nothing at all.
            saved = Saved([&] { return viewIO->SaveToFile(path, 0) && !viewIO->Aborting(); });
            if (const int row = SelectedRow(); row >= 0)
                rows.push_back(row);
        }
    }
    if (!saved) {
        // The old file, if any, is as it was; so is everything the window shows.
        ErrorBeep();
        ShowMessage("The image could not be saved to " + path + ".");
        return;
    }

    FFilePath = path;
    {
        TSuspendRepaint suspend(ListView1);
        for (const int row : rows)
            if (QTreeWidgetItem* item = ListView1->topLevelItem(row))
                item->setText(1, Q(FFilePath));
    }
    setWindowTitle(Q(kSaveCaptionPrefix + FFilePath));
    const QFontMetrics canvas(font());
    StatusBar1->SetPanelText(0, ShortenFolderPath(FolderOf(FFilePath), canvas, 275));
    StatusBar1->SetPanelText(1, EllipsizeText(false, FilePartOf(FFilePath), canvas, 225));
}

bool TForm1::SaveListAsIcon(const std::string& Path)
{
    // The writer reads the entries' buffers without changing them, so they
    // are handed over as they are; each gets a record of its own, which the
    // writer does change.
    const int count = FIEImageListEx->ImageCount();
    std::vector<std::unique_ptr<TIOParams>> records;
    std::vector<TIcoImage> images;
    records.reserve(std::size_t(count));
    images.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        auto& record = records.emplace_back(std::make_unique<TIOParams>());
        // At the depth the row shows: what it was read with, or what a
        // colour command made it; the read's own fields (both 0 for an entry
        // that did not come from a multi-frame file, when the writer chooses
        // from the image) only for a depth no icon image has.
        switch (const int depth = FIEImageListEx->BitDepth(i)) {
        case 32:
        case 24:
            record->BitsPerSample = 8;
            record->SamplesPerPixel = depth / 8;
            break;
        case 8:
        case 4:
        case 1:
            record->BitsPerSample = depth;
            record->SamplesPerPixel = 1;
            break;
        default:
            record->BitsPerSample = FIEImageListEx->BitsPerSample(i);
            record->SamplesPerPixel = FIEImageListEx->SamplesPerPixel(i);
        }
        images.push_back({FIEImageListEx->Image(i), record.get()});
    }
    return Saved([&] { return WriteIcoImages(Path, images); });
}

void TForm1::AddInformationLines(const TIEFileDialog& Dialog)
{
    // Nothing read for an earlier showing reaches this one.
    FInformationReader->Cancel();
    IFileDialogCustomize* customize = Dialog.Customize();
    if (!customize)
        return;
    for (const TInformationLine& line : kInformationLines) {
        customize->StartVisualGroup(line.GroupId, line.Label);
        customize->AddText(line.TextId, std::string());
        customize->EndVisualGroup();
    }
}

void TForm1::ShowFileInformation(const TIEFileDialog& Dialog)
{
    if (!Dialog.Customize())
        return;
    const std::string name = Dialog.FileName();
    std::error_code error;
    // A folder, or a name that is gone, keeps the lines as they are.
    if (!std::filesystem::is_regular_file(name, error))
        return;
    const bool shown = FInformationReader->Read(
        [name] { return FileInformationLines(name); },
        [&Dialog](const std::array<std::string, 7>& lines) { SetInformationLines(Dialog, lines); }, kInformationWait);
    // A slow file: the lines of the one before would describe the wrong file.
    if (!shown)
        SetInformationLines(Dialog, {});
}

void TForm1::FileOpenDialog1Execute()
{
    AddInformationLines(FileOpenDialog1);
}

void TForm1::FileOpenDialog1SelectionChange()
{
    ShowFileInformation(FileOpenDialog1);
}

void TForm1::FileSaveDialog1Execute()
{
    AddInformationLines(FileSaveDialog1);
}

void TForm1::FileSaveDialog1SelectionChange()
{
    ShowFileInformation(FileSaveDialog1);
}

void TForm1::FileSaveDialog1TypeChange()
{
    const std::string text = FileSaveDialog1.FileNameText();
    if (text.empty())
        return;
    // The name without its folder; a leading dot is part of a hidden file's
    // name, not an extension.
    std::filesystem::path name = std::filesystem::path(text).filename();
    name.replace_extension(SaveTypeExtension(FileSaveDialog1.FileTypeIndex()));
    FileSaveDialog1.SetFileNameText(name.string());
}

// --- fill from folder -------------------------------------------------------

void BrowseForFolder(const std::string& StartFolder, std::string& Result, QWidget* Owner)
{
    std::error_code error;
    if (StartFolder.empty() || !std::filesystem::is_directory(StartFolder, error))
        return;
    TFolderPickerOptions options;
    options.Title = "Select Folder";
    options.RootName = "Desktop";
    options.StartFolder = StartFolder;
    options.Owner = Owner;
    options.NewDialogStyle = true;
    options.FileSystemFoldersOnly = true;
    options.NoNewFolderButton = true;
    std::string chosen;
    if (IEDialogs().PickFolder(options, chosen) && !chosen.empty())
        Result = chosen;
}

int ListFolderFiles(const std::string& Folder, const std::string& Mask, std::vector<std::string>& Files)
{
    const std::string prefix = Folder.empty() ? std::string("/") : Folder.back() == '/' ? Folder : Folder + "/";
    TIEDirContent content(prefix + Mask, false);
    if (!content.Valid())
        return -1;
    int count = 0;
    std::string name;
    // Plain files only: a pipe or a device under an image's name could hang
    // or never end the load, and a link to a folder is no file.
    while (content.GetItem(name, true, false, false)) {
        if (!content.IsRegularFile())
            continue;
        Files.push_back(prefix + name);
        ++count;
    }
    return count;
}

namespace {

// While a fill runs, the window keeps painting itself and takes Escape,
// which stops the fill after the current file; no other key, click or wheel
// reaches it, so nothing can change the list or start a command under the
// loop. A close of the window is held back and made once the fill is over.
class TFillInputGuard : public QObject
{
public:
    explicit TFillInputGuard(QWidget* Window)
        : m_window(Window)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TFillInputGuard() override { QCoreApplication::instance()->removeEventFilter(this); }
    TFillInputGuard(const TFillInputGuard&) = delete;
    TFillInputGuard& operator=(const TFillInputGuard&) = delete;

    bool Stopped() const { return m_stopped; }
    bool CloseRequested() const { return m_closeRequested; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                m_stopped = true;
            return true;
        case QEvent::ShortcutOverride:
            // Taken here, so that no menu shortcut fires either.
            event->accept();
            return true;
        case QEvent::Shortcut:
            return true;
        case QEvent::Close:
            if (watched != m_window)
                return false;
            m_stopped = true;
            m_closeRequested = true;
            // An accepted close event would close the window all the same.
            event->ignore();
            return true;
        default:
            return event->isInputEvent();
        }
    }

private:
    QWidget* m_window;
    bool m_stopped = false;
    bool m_closeRequested = false;
};

// Waits Milliseconds with the window painting meanwhile (input is held off
// by the caller's guard).
void PaintingPause(int Milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(Milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// What the status bar tells after a fill that skipped or stopped.
std::string FillReport(int Unreadable, bool Stopped, int Loaded)
{
    std::string report;
    if (Stopped)
        report = "Stopped after " + FormatThousands(Loaded) + (Loaded == 1 ? " image" : " images");
    if (Unreadable > 0) {
        if (!report.empty())
            report += "; ";
        report += FormatThousands(Unreadable) + (Unreadable == 1 ? " file" : " files") + " could not be read";
    }
    return report;
}

// The rows a fill makes, given to the list view in one go however the loop
// ends: its repainting is suspended meanwhile, so nobody sees them earlier,
// and a list view lays out all its rows again after every insertion it is
// told of, which row by row would cost time growing with the square of the
// number of files.
class TPendingRows
{
public:
    explicit TPendingRows(QTreeWidget* List)
        : m_list(List)
    {
    }
    ~TPendingRows() { m_list->addTopLevelItems(m_items); }
    TPendingRows(const TPendingRows&) = delete;
    TPendingRows& operator=(const TPendingRows&) = delete;

    void Add(QTreeWidgetItem* Item) { m_items.append(Item); }

private:
    QTreeWidget* m_list;
    QList<QTreeWidgetItem*> m_items;
};

// The fill's report stays this long, then the panels show again.
constexpr int kFillReportMilliseconds = 10000;

} // namespace

void TForm1::FillFromFolder2Click()
{
    if (FFilling)
        return;
    // Many desktops have no desktop folder: the picker then starts at the
    // home folder rather than at the root. A cancelled picker leaves the
    // folder empty and everything as it was.
    std::string start = GetDesktopFolder();
    std::error_code error;
    if (!std::filesystem::is_directory(start, error))
        start = QDir::homePath().toStdString() + "/";
    std::string folder;
    BrowseForFolder(start, folder, this);
    if (folder.empty())
        return;
    // Listed before anything is cleared: a folder that cannot be read must
    // not cost the user the list there is.
    std::vector<std::string> files;
    const int count = ListFolderFiles(folder, "*.*", files);
    if (count < 0) {
        ErrorBeep();
        ShowMessage("The folder could not be read.");
        return;
    }

    FFilling = true;
    struct TResetFilling {
        bool& flag;
        ~TResetFilling() { flag = false; }
    } resetFilling{FFilling};
    TWaitCursor wait;
    StatusBar1->clearMessage();
    ImageView1->Blank();
    ListView1->clear();
    FIEImageListEx->Clear();
    SetRowCommandsEnabled(false);
    Crop1->setEnabled(false);
    Crop2->setEnabled(false);
    // The snapshots are of images that are gone from the list.
    ImageView1->Proc()->ClearAllUndo();
    SyncUndoMenu();
    Undo1->setEnabled(ImageView1->Proc()->CanUndo());
    setWindowTitle(QStringLiteral("Change Bitdepths With A IEImageListEx List"));
    if (count == 0)
        return;

    TFillInputGuard guard(this);
    int unreadable = 0;
    bool stopped = false;
    ProgressBar1->setMaximum(count);
    ProgressBar1->setVisible(true);
    // Put away however the command ends, an error included.
    struct THideProgress {
        QProgressBar* bar;
        ~THideProgress()
        {
            bar->setValue(0);
            bar->setVisible(false);
        }
    } hideProgress{ProgressBar1};
    {
        TImageIO io(static_cast<TIEBitmap*>(nullptr));
        // A large file keeps the window painted while it loads, at most every
        // 40 milliseconds so that the load is not slowed down.
        io.OnProgress = [this, last = PaintClock()](TImageIO*, int) mutable {
            const std::int64_t now = PaintClock();
            if (now - last >= 40) {
                ProcessMessages();
                last = now;
            }
        };
        TIOParams& viewParams = ImageView1->IO()->Params();
        TSuspendRepaint suspend(ListView1);
        TPendingRows rows(ListView1);
        for (int i = 0; i < count; ++i) {
            if (guard.Stopped()) {
                stopped = true;
                break;
            }
            const std::string& name = files[std::size_t(i)];
            if (!IsKnownFormat(name, false))
                continue;
            // Every file starts at its first frame, whatever its extension.
            io.Params().SetImageIndex(0);
            if (IEExtractFileExtLower(name) == ".ico") {
                viewParams.ICO_Background = CreateRGB(0, 0, 0);
                ImageView1->SetBackground(clBlack);
            }
            // Each file into a buffer of its own, which the list then takes
            // over: the same entry as a copy, without copying every pixel.
            auto image = std::make_unique<TIEBitmap>();
            io.SetAttachedIEBitmap(image.get());
            const bool loaded = IELoadImageFile(io, name);
            io.SetAttachedIEBitmap(nullptr);
            ProgressBar1->setValue(i);
            ProcessMessages();
            // A file that cannot be read has no image to show: no entry, no row.
            if (!loaded) {
                ++unreadable;
                continue;
            }

            const TIOParams& p = io.Params();
            const int index = FIEImageListEx->AppendImageRef(std::move(image), name);
            const int depth = p.SamplesPerPixel * p.BitsPerSample;
            const std::string dims = RowDimensions(p.Width(), p.Height());
            const std::string color = FrameColorText(depth);
            FIEImageListEx->SetFilename(index, name);
            FIEImageListEx->SetBitsPerSample(index, p.BitsPerSample);
            FIEImageListEx->SetSamplesPerPixel(index, p.SamplesPerPixel);
            FIEImageListEx->SetBitDepth(index, depth);
            FIEImageListEx->SetDimensions(index, dims);
            FIEImageListEx->SetColor(index, color);

            auto* item = new QTreeWidgetItem;
            item->setText(0, QString::number(index + 1));
            item->setIcon(0, ImageList1.Icon(12));
            item->setText(1, Q(name));
            item->setText(2, Q(dims));
            item->setText(3, Q(color));
            rows.Add(item);
        }
    }
    // Full at once rather than creeping up to it.
    ProgressBar1->setValue(ProgressBar1->maximum());
    ProgressBar1->setValue(ProgressBar1->maximum() - 1);
    ProgressBar1->setValue(ProgressBar1->maximum());
    ProgressBar1->repaint();
    PaintingPause(500);
    if (ListView1->topLevelItemCount() > 0)
        ListView1->setCurrentItem(ListView1->topLevelItem(0));
    SetRowCommandsEnabled(!ListView1->selectedItems().isEmpty());

    if (const std::string report = FillReport(unreadable, stopped, ListView1->topLevelItemCount());
        !report.empty())
        StatusBar1->showMessage(Q(report), kFillReportMilliseconds);
    if (guard.CloseRequested())
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}
