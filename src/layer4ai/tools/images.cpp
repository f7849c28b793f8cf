// Images: generating a picture from a description with the generator its module plugs in, and
// saving it under images/.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <mutex>
#include <random>

#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "platform/atomic_file.h"
#include "platform/http/http.h"
#include "utilities/file_util.h"

namespace lumora::ai {

using namespace tools;

namespace {
// Holds the image generator in a slot that set_image_generator fills and each image_generator call
// reads. A call picks a model name at random, asks the generator for an image URL, downloads that
// URL, writes the bytes atomically under images/ in the current directory and then opens the file.
// A generation failure returns the generator's own error; a download or write failure still
// returns the URL together with the reason.
Slot<ImageGenerator> g_image;
}  // namespace

void set_image_generator(ImageGenerator generator) {
    g_image.set(std::move(generator));
}

namespace handlers {
ImageGenerator plugged_image_generator() {
    return g_image.get();
}

std::string image_generator(const std::string& description, const std::optional<std::string>& image_path) {
    static const char* const kModels[] = {"doubao-seedream-4-5-251128", "doubao-seedream-5-0-260128",
                                          "doubao-seedream-5-0-260128"};
    const auto generator = g_image.get();
    if (!generator) return "图片生成工具不可用";
    static std::mutex rng_mutex;
    // The engine is shared across calls, so the mutex serialises draws; it is seeded once, on
    // first use.
    static std::mt19937 rng{std::random_device{}()};
    std::string model;
    {
        std::lock_guard<std::mutex> lock(rng_mutex);
        // The second and third entries are the same, so that name is chosen two times in three.
        model = kModels[std::uniform_int_distribution<int>(0, 2)(rng)];
    }
    const ImageResult result = generator(model, description);
    if (!result.success) return result.error;

    // Only a base name from the model is honoured: the file always lands in images/.
    QString name = image_path ? QFileInfo(q(*image_path).replace('\\', '/')).fileName() : QString();
    if (name.isEmpty() || name == "." || name == "..")
        name = "image_" + QDateTime::currentDateTime().toString("yyyyMMddHHmmss") + ".png";
    if (QFileInfo(name).suffix().isEmpty()) name += ".png";
    const QString path = "images/" + name;
    const std::string head = "使用" + model + "模型生成的图像url为" + result.image_url;
    try {
        if (!QDir().mkpath("images")) throw std::runtime_error("无法创建 images 目录");
        http::Request req;
        req.url = result.image_url;
        req.idle_timeout_s = 60;
        req.follow_redirects = true;
        const http::Response r = http::perform(req);
        // Redirects are followed; a transport error or any status outside 200-299 counts as a
        // failed download.
        if (!r.error.empty() || r.status < 200 || r.status >= 300)
            throw std::runtime_error(http::describe_failure(r, req));
        QString error;
        if (!files::write_atomic(path, QByteArray::fromStdString(r.body), &error))
            throw std::runtime_error(error.toStdString());
    } catch (const std::exception& e) {
        return head + "，但图片保存失败: " + e.what();
    }
    // Opened by absolute path because images/ is relative to the working directory.
    utilities::open_file(QFileInfo(path).absoluteFilePath().toStdString());
    return head + "，当前图像保存在" + path.toStdString() + "，已打开图片浏览器";
}

}  // namespace handlers

namespace tools {

void register_image_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    add("image_generator", C::IMAGE,
        {{"description", prop("string", "图像的文字描述")}, {"image_path", prop("string", "保存的文件名")}},
        {"description"},
        "根据文本描述生成图像。功能边界：调用AI图像生成模型。约束：需要有效的描述文本。异常：生成失败时返回错"
        "误信息。",
        {"画一只在月光下的猫"}, [](const json& a) {
            return handlers::image_generator(str(a, "description"), opt_str(a, "image_path"));
        });
}

}  // namespace tools

}  // namespace lumora::ai
