// The shell's pictures come from pixel copies made once per picture, size and file version.
#include "ui/picture_cache.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "config/app_config.h"
#include "support/test_support.h"
#include "ui_test_util.h"

using lumora::ui::cached_picture;

namespace {
QStringList copies() {
    return QDir(lumora::config::get_config_dir() + "/picture_cache").entryList({"*.argb"}, QDir::Files);
}
}  // namespace

TEST(PictureCache, RenderedOnceThenReadBackAndRemadeWhenTheFileChanges) {
    const QString svg = lumora::test::home() + "/asset/lumora.svg";
    QDir().mkpath(lumora::test::home() + "/asset");
    ASSERT_TRUE(QFile::copy(lumora::test::source_asset_dir() + "/lumora.svg", svg));

    const QImage first = cached_picture(svg, QSize(32, 32));
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.size(), QSize(32, 32));
    ASSERT_EQ(copies().size(), 1);
    // The copy is what a second start reads: the same pixels.
    EXPECT_EQ(cached_picture(svg, QSize(32, 32)), first);
    EXPECT_EQ(cached_picture(svg, QSize(64, 64)).size(), QSize(64, 64));
    EXPECT_EQ(copies().size(), 2);
    // A damaged copy is made again, never shown.
    const QString copy =
        lumora::config::get_config_dir() + "/picture_cache/" + copies().filter("32x32").first();
    lumora::test::write_file(copy, "LUMPIC1\nshort");
    EXPECT_EQ(cached_picture(svg, QSize(32, 32)), first);
    EXPECT_GT(QFileInfo(copy).size(), 32 * 32 * 4);

    // A new version of the file replaces its copy at that size.
    QFile f(svg);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    f.close();
    EXPECT_FALSE(cached_picture(svg, QSize(32, 32)).isNull());
    EXPECT_EQ(copies().size(), 2);

    // Missing and broken pictures give nothing; only the broken one counts as invalid.
    bool invalid = true;
    EXPECT_TRUE(cached_picture(lumora::test::home() + "/asset/none.svg", QSize(32, 32), &invalid).isNull());
    EXPECT_FALSE(invalid);
    lumora::test::write_file(lumora::test::home() + "/asset/broken.svg", "<svg");
    EXPECT_TRUE(cached_picture(lumora::test::home() + "/asset/broken.svg", QSize(32, 32), &invalid).isNull());
    EXPECT_TRUE(invalid);
}
