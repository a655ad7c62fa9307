#include "ops/panel_view.h"

namespace {

void NoText(const char*) {}
void NoTexts(const char*, const char*) {}
void NoSwitch(bool) {}
void NoAction() {}
void NoEnd(const ResultFields&) {}
int NoPort() { return 0; }
std::string NoString() { return {}; }

const PanelView SilentPanel = {
    .SetStatus = NoText,
    .SetPortState = NoText,
    .SetTatCaption = NoText,
    .EnableSectionButtons = NoSwitch,
    .GetSelectedPort = NoPort,
    .GetSectionText = NoString,
    .SetSectionText = NoText,
    .SetSizeText = NoText,
    .GetDataText = NoString,
    .SetDataText = NoText,
    .ShowError = NoText,
    .ShowErrorDetail = NoTexts,
    .ResetPanel = NoAction,
    .ShowEnd = NoEnd,
};

const PanelView* Installed = &SilentPanel;  // the panel in use; never null

}  // namespace

void InstallPanelView(const PanelView* view) { Installed = view ? view : &SilentPanel; }

const PanelView& Panel() { return *Installed; }
