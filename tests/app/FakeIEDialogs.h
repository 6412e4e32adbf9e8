// Dialog services that answer instead of a person: messages are recorded and
// answered from a queue, beeps counted, file dialogs and the folder picker
// answered by the test's own functions (cancelled when none is set).
#pragma once

#include "widgets/IEDialogs.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct TShownMessage {
    std::string Text;
    std::string Caption;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
};

class TFakeIEDialogs : public IIEDialogs
{
public:
    TModalResult MessageBox(const std::string& text, const std::string& caption, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        Messages.push_back({text, caption, type, buttons});
        if (!Answers.empty()) {
            const TModalResult answer = Answers.front();
            Answers.pop_front();
            return answer;
        }
        return buttons.Contains(mbYes) ? mrYes : mrOk;
    }

    bool ExecuteFileDialog(TIEFileDialog& dialog, QWidget*) override
    {
        ++FileDialogs;
        return OnFileDialog ? OnFileDialog(dialog) : false;
    }

    bool PickFolder(const TFolderPickerOptions& options, std::string& folder) override
    {
        ++FolderPickers;
        LastFolderPicker = options;
        return OnPickFolder ? OnPickFolder(options, folder) : false;
    }

    void ErrorBeep() override { ++Beeps; }

    std::vector<TShownMessage> Messages;
    // Answers for the next message boxes; when empty, Yes or OK.
    std::deque<TModalResult> Answers;
    int Beeps = 0;
    int FileDialogs = 0;
    int FolderPickers = 0;
    // What the folder picker was last shown with.
    TFolderPickerOptions LastFolderPicker;
    std::function<bool(TIEFileDialog&)> OnFileDialog;
    std::function<bool(const TFolderPickerOptions&, std::string&)> OnPickFolder;
};

// A file dialog on screen, as the window's dialog handlers see it: the
// selected file, the name box and the chosen type are the test's to set;
// the information lines the handlers add are recorded. Without
// Customizable the dialog offers no extra controls.
class TFakeFileDialogSession : public IFileDialogSession, public IFileDialogCustomize
{
public:
    struct TGroup {
        int Id;
        std::string Label;
        std::vector<int> Texts;
    };

    std::string SelectedFileName() const override { return Selected; }
    std::string FileNameText() const override { return NameBox; }
    void SetFileNameText(const std::string& text) override { NameBox = text; }
    int FileTypeIndex() const override { return TypeIndex; }
    IFileDialogCustomize* Customize() override { return Customizable ? this : nullptr; }

    void StartVisualGroup(int id, const std::string& label) override { Groups.push_back({id, label, {}}); }
    void AddText(int id, const std::string& text) override
    {
        if (!Groups.empty())
            Groups.back().Texts.push_back(id);
        Texts[id] = text;
    }
    void EndVisualGroup() override {}
    void SetControlLabel(int id, const std::string& text) override
    {
        if (auto it = Texts.find(id); it != Texts.end())
            it->second = text;
    }

    std::string Selected;
    std::string NameBox;
    int TypeIndex = 1;
    bool Customizable = true;
    std::vector<TGroup> Groups;
    // Text of each line by its id.
    std::map<int, std::string> Texts;
};
