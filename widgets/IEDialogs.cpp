/*
 * Forwards message boxes, file dialogs and beeps to whichever services IEDialogs() returns at the
 * moment of the call. A TIEFileDialog answers from its attached session while one is set and from
 * its own stored fields otherwise. Override scopes form a chain, each keeping the pointer it
 * replaced.
 */
#include "widgets/IEDialogs.h"

#include "widgets/IEQtDialogs.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>

namespace {

IIEDialogs* g_current = nullptr;

} // namespace

void TIEFileDialog::AddFileType(const std::string& displayName, const std::string& fileMask)
{
    m_fileTypes.push_back({displayName, fileMask});
}

int TIEFileDialog::FileTypeIndex() const
{
    // A SetFileTypeIndex during a session changes only the stored value, which shows once the
    // session ends.
    return m_session ? m_session->FileTypeIndex() : m_fileTypeIndex;
}

std::string TIEFileDialog::FileName() const
{
    return m_session ? m_session->SelectedFileName() : m_fileName;
}

std::string TIEFileDialog::FileNameText() const
{
    return m_session ? m_session->FileNameText() : m_fileName;
}

void TIEFileDialog::SetFileNameText(const std::string& text)
{
    if (m_session)
        m_session->SetFileNameText(text);
    else
        m_fileName = text;
}

IFileDialogCustomize* TIEFileDialog::Customize() const
{
    return m_session ? m_session->Customize() : nullptr;
}

bool TIEFileDialog::Execute(QWidget* owner)
{
    return IEDialogs().ExecuteFileDialog(*this, owner);
}

IIEDialogs& IEDialogs()
{
    if (g_current)
        return *g_current;
    // Built on the first call made without an override.
    static TIEQtDialogs qtDialogs;
    return qtDialogs;
}

TScopedIEDialogs::TScopedIEDialogs(IIEDialogs& dialogs)
    : m_previous(g_current)
{
    g_current = &dialogs;
}

TScopedIEDialogs::~TScopedIEDialogs()
{
    // Scopes must end in reverse order, or a pointer to destroyed services may return.
    g_current = m_previous;
}

std::string ApplicationTitle()
{
    return QCoreApplication::applicationName().toStdString();
}

void ShowMessage(const std::string& text)
{
    IEDialogs().MessageBox(text, ApplicationTitle(), mtCustom, {mbOK});
}

TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons)
{
    return IEDialogs().MessageBox(text, ApplicationTitle(), type, buttons);
}

void ErrorBeep()
{
    IEDialogs().ErrorBeep();
}

void ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ProcessPaintMessages()
{
    // Withheld input stays queued for a later pass.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

TWaitCursor::TWaitCursor()
{
    // Qt stacks override cursors, so nested instances need one restore each.
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

TWaitCursor::~TWaitCursor()
{
    QGuiApplication::restoreOverrideCursor();
}
