// The fixture of the window's file commands: the main window shown on Qt's
// offscreen platform, its dialogs answered by the test, thousands
// separators as in the examples, and a temporary folder for the files a
// test makes, emptied afterwards (also where a test took its rights away).
#pragma once

#include "app/uMain.h"

#include "FakeIEDialogs.h"
#include "ScopedLocale.h"

#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

class TFormInFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dapplemere-form-XXXXXX";
        dir = ::mkdtemp(tmpl);
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override
    {
        namespace fs = std::filesystem;
        form.reset();
        std::error_code error;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, error);
        for (const auto& entry : fs::recursive_directory_iterator(dir, error))
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(dir, error);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    TScopedLocale english{QLocale(QLocale::English, QLocale::UnitedStates)};
    std::string dir;
    TFakeIEDialogs dialogs;
    TScopedIEDialogs useDialogs{dialogs};
    std::unique_ptr<TForm1> form;
};
