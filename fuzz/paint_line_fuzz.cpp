// The paint program's input: any bytes on its standard input, split into lines, parsed, turned
// into commands, checked as a batch and executed on a canvas. Nothing may crash, hang or
// read out of range; a command either draws or fails with a text.
#include <QApplication>
#include <memory>

#include "fuzz_support.h"
#include "paintUI/paint_canvas.h"
#include "utilities/paint_commands.h"
#include "utilities/paint_protocol.h"

using namespace lumora;
using namespace lumora::paint;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    lumora::fuzzing::silence_logging();
    static QApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PaintCanvas canvas;
    canvas.clear();
    LineSplitter splitter(1u << 16);
    for (const auto& line : splitter.feed(reinterpret_cast<const char*>(data), size)) {
        const PaintInput in = parse_input_line(line);
        if (in.kind == PaintInput::Kind::Invalid) FUZZ_CHECK(!in.error.empty());
        if (in.kind == PaintInput::Kind::Capture) FUZZ_CHECK(!in.path.empty());
        if (in.kind != PaintInput::Kind::Batch) continue;
        std::vector<DrawCommand> batch;
        for (const auto& item : in.items) {
            try {
                const DrawCommand c = DrawCommand::from_dict(item);
                // The dictionary form reads back as the same record.
                FUZZ_CHECK(DrawCommand::from_dict(c.to_dict()) == c, item.dump());
                batch.push_back(c);
            } catch (const std::invalid_argument&) {
            }
        }
        const Validation v = validate_commands(in.items);
        FUZZ_CHECK(v.valid == v.message.empty());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const DrawCommand& c = batch[i];
            // Every command is bounded; a fresh canvas now and then bounds a whole input too.
            if (i % 20 == 19) canvas.clear();
            const std::size_t before = canvas.history().size();
            try {
                canvas.execute(c);
            } catch (const std::runtime_error& e) {
                FUZZ_CHECK(std::string(e.what()).size() > 0);
                FUZZ_CHECK(canvas.history().size() == before, c.to_dict().dump());
            }
        }
        canvas.undo();
        canvas.redo();
    }
    return 0;
}
