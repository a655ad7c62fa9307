// "Port is busy" through the real panel, with the reason under it, on a pty
// whose holder or mode makes the open fail.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "link/port_access.h"
#include "link/serial_channel.h"
#include "link/service_protocol.h"
#include "ops/section_operations.h"
#include "panel_fixture.h"
#include "sim/unit_sim.h"
#include "tests/support/holder_process.h"
#include "tests/support/run_program.h"

namespace {

struct Box {
  QString text;
  QString detail;  // the informative text
  bool seen = false;
};

class PortBusy : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    ASSERT_TRUE(unitsim::OpenPty(&pty));
    ASSERT_TRUE(SetPortPath(0, pty.slavePath.c_str()));
  }
  void TearDown() override {
    SpinUntil([] { return !FlagSet(OP_BUSY); });
    unitsim::ClosePty(&pty);
    PanelTest::TearDown();
  }

  // Presses Read Section, takes the box's texts and closes it; the panel is idle again after.
  Box PressReadAndTakeBox() {
    Box box;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* shown = qobject_cast<QMessageBox*>(top);
        if (!shown || !shown->isVisible()) continue;
        box = {shown->text(), shown->informativeText(), true};
        poll.stop();
        shown->button(QMessageBox::Ok)->click();
        return;
      }
    });
    poll.start(10);
    QTest::mouseClick(Control<QPushButton>("IDC_READ"), Qt::LeftButton);
    EXPECT_TRUE(SpinUntil([&] { return box.seen && !FlagSet(OP_BUSY); }));
    EXPECT_EQ(Control<QLabel>("IDC_PORT_STATE")->text(), "CLOSED");
    EXPECT_EQ(Control<QPushButton>("IDC_TAT")->text(), "TAT Mode");
    return box;
  }

  // Bytes the tool sent to the line.
  std::string LineTraffic() const {
    std::string got;
    char chunk[256];
    pollfd p{pty.master, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(pty.master, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  unitsim::Pty pty;
};

TEST_F(PortBusy, EachCauseShowsItsReasonUnderTheFixedText) {
  using Hold = HolderProcess::Hold;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<HolderProcess>()> hold;  // nullptr: COM1 at a missing path
    std::string reason;                                    // after the path; %d: the holder's pid
  };
  const Case cases[] = {
      {"not present", nullptr, "Not present: No such file or directory.\nCOM1 is set by the program."},
      {"locked", [&] { return std::make_unique<HolderProcess>(pty.slavePath, Hold::Lock); },
       "Held by process %d (port-holder), which has locked it."},
      {"open without a lock", [&] { return std::make_unique<HolderProcess>(pty.slavePath, Hold::Open); },
       "Open in process %d (port-holder) without a lock; it would take bytes meant for this tool."},
      {"exclusive", [&] { return std::make_unique<HolderProcess>(pty.slavePath, Hold::Exclusive); },
       "Held by process %d (port-holder), which has it in exclusive mode."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HolderProcess> holder;
    std::string path = "/dev/orvel-no-such-port";
    if (c.hold) {
      holder = c.hold();
      ASSERT_TRUE(holder->Ready());
      path = pty.slavePath;
    }
    ASSERT_TRUE(SetPortPath(0, path.c_str()));
    char reason[256];
    std::snprintf(reason, sizeof reason, c.reason.c_str(), holder ? holder->Pid() : 0);
    const Box box = PressReadAndTakeBox();
    EXPECT_EQ(box.text, "Port is busy");
    EXPECT_EQ(box.detail.toStdString(), path + "\n" + reason);
    // A holder without a lock is looked for beside the first request, which
    // changes nothing in the unit; nothing else goes out, nothing is shown.
    uint8_t info[16];
    const int n = BuildSectionInfoRequest(info, 1);
    const std::string traffic = LineTraffic();
    for (size_t at = 0; at < traffic.size(); at += static_cast<size_t>(n)) {
      EXPECT_EQ(traffic.substr(at, static_cast<size_t>(n)), std::string(reinterpret_cast<char*>(info), n))
          << "only section info went out beside the holder";
    }
    if (c.hold && std::string(c.name) != "open without a lock") {
      EXPECT_EQ(traffic, "") << "refused at the open";
    }
    EXPECT_EQ(Control<QPlainTextEdit>("IDC_DATA")->toPlainText(), "") << "nothing is shown";
  }
  // The last holder's exclusive mode outlives it (the tty stays open); the
  // tool, root or not, never cleared it.
  int exclusive = 0;
  ASSERT_EQ(ioctl(pty.slaveKeeper, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
}

TEST_F(PortBusy, PermissionDeniedNamesOwnerGroupModeAndTheFix) {
  // Root opens whatever the mode says, so the probe runs as nobody then; an
  // ordinary user is kept out of its own device by mode 0.
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(pty.slavePath.c_str(), root ? 0600 : 0), 0);
  struct stat st {};
  ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
  const OpenFailure owner = ExplainOpenFailure(pty.slavePath.c_str(), EACCES);
  // A copy in a directory every user may enter: the build tree may not be.
  char dir[] = "/tmp/orvel-probe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chmod(dir, 0755), 0);
  const std::string probe = std::string(dir) + "/busy_box_probe";
  {
    std::ifstream from(BUSY_BOX_PROBE, std::ios::binary);
    std::ofstream to(probe, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  const RunAs nobody{root, 65534, 65534};
  const Outcome run = RunProgram(probe, {pty.slavePath}, {"HOME=/tmp", "PATH=/usr/bin:/bin"}, 30000, nobody);
  unlink(probe.c_str());
  rmdir(dir);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string mode = root ? "rw-------" : "---------";
  EXPECT_EQ(run.out, "Port is busy\n--\n" + pty.slavePath + "\nPermission denied: owner " + owner.owner + ", group " +
                         owner.group + ", mode " + mode +
                         ".\nFix: a udev rule with GROUP=\"dialout\", MODE=\"0660\" and that group joined "
                         "(sudo adduser $USER dialout), or TAG+=\"uaccess\"; then log in again.\n");
}

}  // namespace
