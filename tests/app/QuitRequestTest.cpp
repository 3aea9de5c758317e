// Closing the history window asks the application to quit, and keeps the
// window; once the application takes no more messages, the window may
// close by itself. This binary runs its own application, which the test
// ends.

#include <app/MessageWindow.h>
#include <tests/app/TestApplication.h>

#include <kit/app/AppDefs.h>

#include <cstdlib>

#include <gtest/gtest.h>

TEST(QuitRequestTest, TheWindowClosesByItselfOnlyWhenTheApplicationCannotBeAsked)
{
    setenv("VEXAMUND_HEADLESS", "1", 1);
    TestApplication application;
    application.Start();
    auto* window = new MessageWindow("Vexamund");
    window->Show();

    ASSERT_TRUE(window->Lock());
    EXPECT_FALSE(window->QuitRequested());
    window->Unlock();
    // The application was asked, agreed, and its loop ends.
    EXPECT_TRUE(application.WaitForMessage(B_QUIT_REQUESTED));
    application.Stop();
    ASSERT_NE(application.PostMessage('test'), B_OK);

    ASSERT_TRUE(window->Lock());
    EXPECT_TRUE(window->QuitRequested());
    window->Unlock();
    window->Quit();
    delete window;
}
