#include "widgets/IEQtDialogs.h"

#include "widgets/TApplication.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include <map>

namespace {

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// The extra controls and the live state of one shown QFileDialog.
class TQtFileDialogSession : public IFileDialogSession, public IFileDialogCustomize
{
public:
    TQtFileDialogSession(QFileDialog& dialog, QStringList filters)
        : m_dialog(dialog)
        , m_filters(std::move(filters))
        , m_nameBox(dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
    {
        // The widget dialog lays itself out on a grid; the information panel
        // becomes a column of its own right of everything else.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            m_panel = new QWidget(&dialog);
            m_panel->setObjectName(QStringLiteral("informationPanel"));
            m_panelLayout = new QVBoxLayout(m_panel);
            m_panelLayout->setContentsMargins(0, 0, 0, 0);
            m_panelLayout->addStretch();
            grid->addWidget(m_panel, 0, grid->columnCount(), grid->rowCount(), 1);
        }
    }

    void SetSelected(const QString& path) { m_selected = path; }

    std::string SelectedFileName() const override { return m_selected.toStdString(); }

    std::string FileNameText() const override
    {
        return m_nameBox ? m_nameBox->text().toStdString() : std::string();
    }

    void SetFileNameText(const std::string& text) override
    {
        if (!m_nameBox)
            return;
        // A file still selected in the list would win over the typed name
        // when the user confirms; typing clears it, so this does too.
        if (auto* list = m_dialog.findChild<QAbstractItemView*>(QStringLiteral("listView")))
            if (QItemSelectionModel* selection = list->selectionModel())
                selection->clearSelection();
        m_nameBox->setText(Q(text));
    }

    int FileTypeIndex() const override
    {
        // By position: with the details hidden, Qt names the chosen filter by
        // its shortened text, which need not be unique.
        if (auto* types = m_dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
            return types->currentIndex() + 1;
        return static_cast<int>(m_filters.indexOf(m_dialog.selectedNameFilter())) + 1;
    }

    IFileDialogCustomize* Customize() override { return m_panel ? this : nullptr; }

    void StartVisualGroup(int, const std::string& label) override
    {
        m_group = new QGroupBox(Q(label), m_panel);
        m_groupLayout = new QVBoxLayout(m_group);
        // Before the stretch that keeps the groups at the top.
        m_panelLayout->insertWidget(m_panelLayout->count() - 1, m_group);
    }

    void AddText(int id, const std::string& text) override
    {
        auto* line = new QLabel(Q(text), m_group ? static_cast<QWidget*>(m_group) : m_panel);
        line->setTextFormat(Qt::PlainText);
        line->setObjectName(QStringLiteral("text%1").arg(id));
        if (m_groupLayout)
            m_groupLayout->addWidget(line);
        else
            m_panelLayout->insertWidget(m_panelLayout->count() - 1, line);
        m_lines[id] = line;
    }

    void EndVisualGroup() override
    {
        m_group = nullptr;
        m_groupLayout = nullptr;
    }

    void SetControlLabel(int id, const std::string& text) override
    {
        if (auto it = m_lines.find(id); it != m_lines.end())
            it->second->setText(Q(text));
    }

private:
    QFileDialog& m_dialog;
    QStringList m_filters;
    QLineEdit* m_nameBox;
    QString m_selected;
    QWidget* m_panel = nullptr;
    QVBoxLayout* m_panelLayout = nullptr;
    QGroupBox* m_group = nullptr;
    QVBoxLayout* m_groupLayout = nullptr;
    std::map<int, QLabel*> m_lines;
};

// Detaches the session however Execute ends.
class TSessionScope
{
public:
    TSessionScope(TIEFileDialog& dialog, IFileDialogSession& session)
        : m_dialog(dialog)
    {
        m_dialog.BeginSession(&session);
    }
    ~TSessionScope() { m_dialog.EndSession(); }
    TSessionScope(const TSessionScope&) = delete;
    TSessionScope& operator=(const TSessionScope&) = delete;

private:
    TIEFileDialog& m_dialog;
};

void Fire(const std::function<void(TIEFileDialog*)>& event, TIEFileDialog& dialog)
{
    // An error in a handler is shown and the dialog stays open.
    if (event)
        IECallGuarded([&] { event(&dialog); });
}

QWidget* TopLevel(QWidget* owner)
{
    return owner ? owner->window() : nullptr;
}

} // namespace

QString QtNameFilter(const TFileTypeItem& type)
{
    QStringList patterns;
    for (const QString& p : Q(type.FileMask).split(u';', Qt::SkipEmptyParts)) {
        const QString pattern = p.trimmed();
        // "*.*" is every file here, names without a dot included.
        patterns << (pattern == QStringLiteral("*.*") ? QStringLiteral("*") : pattern);
    }
    return Q(type.DisplayName) + QStringLiteral(" (") + patterns.join(u' ') + u')';
}

TModalResult TIEQtDialogs::MessageBox(const std::string& text, const std::string& caption,
                                      TMsgDlgType type, TMsgDlgButtons buttons)
{
    // Without a parent Qt centres the box on the screen.
    QMessageBox box;
    box.setWindowTitle(Q(caption));
    box.setText(Q(text));
    box.setTextFormat(Qt::PlainText);
    switch (type) {
    case mtWarning: box.setIcon(QMessageBox::Warning); break;
    case mtError: box.setIcon(QMessageBox::Critical); break;
    case mtInformation: box.setIcon(QMessageBox::Information); break;
    case mtConfirmation: box.setIcon(QMessageBox::Question); break;
    case mtCustom: box.setIcon(QMessageBox::NoIcon); break;
    }

    struct TButton {
        TMsgDlgBtn btn;
        QMessageBox::StandardButton qt;
        TModalResult result;
    };
    static constexpr TButton kButtons[] = {
        {mbYes, QMessageBox::Yes, mrYes},
        {mbNo, QMessageBox::No, mrNo},
        {mbOK, QMessageBox::Ok, mrOk},
        {mbCancel, QMessageBox::Cancel, mrCancel},
    };
    bool first = true;
    for (const TButton& b : kButtons) {
        if (!buttons.Contains(b.btn))
            continue;
        QPushButton* pushButton = box.addButton(b.qt);
        // The first button answers Enter.
        if (first)
            box.setDefaultButton(pushButton);
        first = false;
    }
    if (first)
        box.addButton(QMessageBox::Ok);

    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (const TButton& b : kButtons)
        if (b.qt == clicked)
            return b.result;
    return mrCancel;
}

bool TIEQtDialogs::ExecuteFileDialog(TIEFileDialog& dialog, QWidget* owner)
{
    const bool save = dialog.Kind() == fdSave;
    QFileDialog qt(TopLevel(owner));
    qt.setOption(QFileDialog::DontUseNativeDialog);
    // The display names already say which extensions a type has.
    qt.setOption(QFileDialog::HideNameFilterDetails);
    qt.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    qt.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Neither dialog has options beyond the defaults; a save over an
    // existing file is not questioned.
    if (save)
        qt.setOption(QFileDialog::DontConfirmOverwrite);
    if (!dialog.Title().empty())
        qt.setWindowTitle(Q(dialog.Title()));
    if (save && !dialog.DefaultExtension().empty())
        qt.setDefaultSuffix(Q(dialog.DefaultExtension()));

    QStringList filters;
    for (const TFileTypeItem& type : dialog.FileTypes())
        filters << QtNameFilter(type);
    if (!filters.isEmpty()) {
        qt.setNameFilters(filters);
        const int index = dialog.FileTypeIndex();
        if (index >= 1 && index <= filters.size())
            qt.selectNameFilter(filters[index - 1]);
    }

    if (!dialog.FileName().empty()) {
        const QFileInfo start(Q(dialog.FileName()));
        if (start.path() != QStringLiteral(".") && start.dir().exists())
            qt.setDirectory(start.dir());
        qt.selectFile(start.fileName());
    }

    TQtFileDialogSession session(qt, filters);
    TSessionScope scope(dialog, session);

    Fire(dialog.OnExecute, dialog);
    QObject::connect(&qt, &QFileDialog::currentChanged, &qt, [&](const QString& path) {
        session.SetSelected(path);
        Fire(dialog.OnSelectionChange, dialog);
    });
    QObject::connect(&qt, &QFileDialog::filterSelected, &qt,
                     [&](const QString&) { Fire(dialog.OnTypeChange, dialog); });

    if (qt.exec() != QDialog::Accepted || qt.selectedFiles().isEmpty())
        return false;
    const int chosenType = session.FileTypeIndex();
    dialog.EndSession();
    dialog.SetFileName(qt.selectedFiles().constFirst().toStdString());
    dialog.SetFileTypeIndex(chosenType);
    return true;
}

bool TIEQtDialogs::PickFolder(const TFolderPickerOptions& options, std::string& folder)
{
    QFileDialog qt(TopLevel(options.Owner));
    qt.setOption(QFileDialog::DontUseNativeDialog);
    qt.setFileMode(QFileDialog::Directory);
    qt.setOption(QFileDialog::ShowDirsOnly, options.FileSystemFoldersOnly);
    // A read-only model offers no "new folder" button.
    qt.setOption(QFileDialog::ReadOnly, options.NoNewFolderButton);
    qt.setWindowTitle(Q(options.Title));

    // The tree cannot be rooted at the desktop here; the desktop heads the
    // side bar instead, as the place the picker starts from.
    QList<QUrl> places;
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty())
        places << QUrl::fromLocalFile(desktop);
    places << QUrl::fromLocalFile(QDir::homePath()) << QUrl::fromLocalFile(QDir::rootPath());
    qt.setSidebarUrls(places);

    // Paths go through the file system's own encoding both ways, so that the
    // answer names the folder the user chose.
    const QFileInfo start(QFile::decodeName(QByteArray::fromStdString(options.StartFolder)));
    qt.setDirectory(start.absoluteFilePath());

    // Centred on the monitor of the main window.
    QWidget* main = TopLevel(options.Owner);
    if (QScreen* screen = main ? main->screen() : QGuiApplication::primaryScreen()) {
        qt.resize(qt.sizeHint());
        qt.move(screen->availableGeometry().center() - qt.rect().center());
    }

    if (qt.exec() != QDialog::Accepted || qt.selectedFiles().isEmpty())
        return false;
    folder = QFile::encodeName(qt.selectedFiles().constFirst()).toStdString();
    return true;
}

void TIEQtDialogs::ErrorBeep()
{
    QApplication::beep();
}
