// The Brennor library loaded by the built core from a temporary "zarvo.ini", over a simulated
// board: the board becomes a core Medipix2 device with its chip IDs.
#include <gtest/gtest.h>

#include <memory>

#include "brennorboard.h"
#include "devhost.h"
#include "ftdisim.h"
#include "zv/IDevMpx.h"

using namespace coretest;
using namespace devtest;

TEST(BrennorCore, BoardBecomesACoreMedipix2Device)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto board = std::make_shared<ftdisim::BrennorBoard>();
        board->setModule(0, 2, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor TLWA X: 0077 A");
        chip->setHandler(board);
        ftdisim::plug(chip);

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::PtrList<zv::IDev*> list;
        zarvo->deviceListByType(&list, ZV_DEVTYPE_MPX2);
        t.addf("devices %zu", list.vect().size());
        if (list.vect().size() == 1) {
            auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
            t.addf("medipix %d", dev != nullptr);
            if (dev) {
                zv::StrList ids;
                dev->chipIDsList(&ids);
                for (const std::string& id : ids.vect())
                    t.add("chip " + id);
            }
        }
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0", "devices 1", "medipix 1", "chip E09-W0512", "chip E09-W0512"};
    EXPECT_EQ(out, expected);
}
