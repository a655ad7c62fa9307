#include "ops/panel_view.h"

namespace {

const PanelView SilentPanel{};              // every slot its no-op default
const PanelView* Installed = &SilentPanel;  // the panel in use; never null

}  // namespace

void InstallPanelView(const PanelView* view) { Installed = view ? view : &SilentPanel; }

const PanelView& Panel() { return *Installed; }
