// The program's real start sequence with the children a session can leave behind: a browser
// driver (with its browser), the paint program and an MCP server that ignores the end of its
// input. Their owners are never destroyed, as on the quick exit past a stuck job, so only the
// program's own way out can end them. Prints "ready" once they run; a signal then ends it.
// usage: shutdown_probe FAKE_CHROMEDRIVER PAINT_PROGRAM
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "platform/env_table.h"
#include "platform/mcp/mcp_client.h"
#include "platform/webdriver/webdriver.h"
#include "ui/app_start.h"
#include "utilities/paint_util.h"

using namespace lumora;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: shutdown_probe FAKE_CHROMEDRIVER PAINT_PROGRAM\n");
        return 2;
    }
    const std::string driver_program = argv[1];
    const std::string paint_program = argv[2];
    ui::StartOptions options;
    options.on_first_paint = [&](ui::BaseFloatingBall&) {
        auto* driver = new webdriver::DriverProcess(driver_program);
        auto* paint = new paint::DrawingApi;
        paint->set_program(paint_program);
        if (!paint->open_paint_app()) std::fprintf(stderr, "paint program did not start\n");
        mcp::StdioParams server;
        server.command = "sleep";
        server.args = {"600"};
        server.env = env::snapshot();
        auto transport = mcp::make_stdio_transport(server);
        transport->start([](const json&) {}, [](const std::string&) {});
        transport.release();
        std::printf("ready driver=%d paint=%ld\n", static_cast<int>(driver->pid()), paint->paint_pid());
        std::fflush(stdout);
    };
    const int code = ui::start_application(options);
    std::printf("left code=%d\n", code);
    std::fflush(stdout);
    return code;
}
