// One status message handled by the history window when its list already
// holds N items: the item is built, appended, selected and scrolled to.
// Guards the "10,000 reports shown" figure of the window case; the profile
// of that case is led by BListView::Select and ScrollToSelection, which
// walk the whole list for each report.
#include <app/Account.h>
#include <app/MessageItem.h>
#include <app/MessageWindow.h>
#include <kit/app/BMessage.h>
#include <kit/interface/BListView.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void BM_WindowReport(benchmark::State& state)
{
    setenv("VEXAMUND_HEADLESS", "1", 1);
    auto* window = new MessageWindow("Vexamund"); // never shown: no thread, we hold the lock
    window->Lock();
    BMessage report(kInfoMessage);
    report.AddString("message", "Polling bench@localhost:995...");
    for (int64_t i = 0; i < state.range(0); ++i)
        window->MessageReceived(&report);
    BListView* list = window->ListView();
    for (auto _ : state) {
        window->MessageReceived(&report);
        state.PauseTiming();
        delete list->RemoveItem(list->CountItems() - 1);
        state.ResumeTiming();
    }
    window->Unlock();
    window->Quit();
    delete window;
}
BENCHMARK(BM_WindowReport)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace
