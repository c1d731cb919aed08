// The scene and the picture are served from the program's own resources,
// uncompressed, with nothing read from disk.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QResource>
#include <QScopedPointer>
#include <QSize>
#include <QTemporaryDir>
#include <QUrl>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

// Checks the scene and the picture compiled into the program in three ways: their bytes against
// the source tree, the PNG's header and pixels, and the scene created and laid out by a QML
// engine. The header test reads QResource::data() directly, which gives the stored form, so it
// depends on the picture being uncompressed, as the byte comparison demands. main() sets the
// platform and backend variables first, then runs the tests inside the lifetime of one
// QGuiApplication.
const char kPicturePath[] = ":/images/KIV_HMI_Blue_Background_NoCar-01.png";

// A file that cannot be opened gives an empty array, which the caller must take as a failure.
QByteArray source_file(const char *relative) {
  QFile file(QStringLiteral(TILEWRIGHT_SOURCE_DIR "/") + QLatin1String(relative));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

struct Entry {
  const char *name;
  const char *resource;
  const char *source;  // the file under tilewright/src it was compiled from
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would dump the struct's
// raw bytes.
void PrintTo(const Entry &entry, std::ostream *os) { *os << entry.resource; }

class ResourceEntry : public testing::TestWithParam<Entry> {};

TEST_P(ResourceEntry, IsStoredUncompressedAndByteForByte) {
  const Entry entry = GetParam();
  QResource resource(QLatin1String(entry.resource));
  ASSERT_TRUE(resource.isValid()) << entry.resource;
  // size() and data() describe the stored form, so the comparison with the source file below only
  // makes sense without compression.
  EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);
  const QByteArray expected = source_file(entry.source);
  ASSERT_FALSE(expected.isEmpty()) << entry.source;
  // Has to be fatal: memcmp reads expected.size() bytes from both buffers.
  ASSERT_EQ(resource.size(), expected.size());
  EXPECT_EQ(std::memcmp(resource.data(), expected.constData(), expected.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Tilewright, ResourceEntry,
                         testing::Values(Entry{"Scene", ":/Main.qml", "Main.qml"},
                                         Entry{"Picture", kPicturePath,
                                               "images/KIV_HMI_Blue_Background_NoCar-01.png"}),
                         [](const testing::TestParamInfo<Entry> &info) { return std::string(info.param.name); });

// PNG integers are big-endian: 00 00 04 38 is 4 * 256 + 56 = 1080. The casts come before the
// shifts because a uchar promotes to signed int, where a high top byte would not fit after a shift
// by 24.
uint32_t be32(const uchar *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(TilewrightPicture, IsAnOpaqueNonInterlacedRgbaPngOf1080By1920) {
  QResource resource{QLatin1String(kPicturePath)};
  ASSERT_TRUE(resource.isValid());
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13,
  // checksum 4. Every fixed offset below lies inside them.
  ASSERT_GT(resource.size(), 33);
  const uchar *png = resource.data();
  ASSERT_EQ(std::memcmp(png, "\x89PNG\r\n\x1a\n", 8), 0);
  // The type follows the signature and the chunk length, 8 + 4. The chunk's data starts at 16 with
  // width and height, then single bytes from 24 on.
  ASSERT_EQ(std::memcmp(png + 12, "IHDR", 4), 0);
  EXPECT_EQ(be32(png + 16), 1080u);
  EXPECT_EQ(be32(png + 20), 1920u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type (6 is RGBA)";
  EXPECT_EQ(png[28], 0) << "interlace method";

  QImage image{QLatin1String(kPicturePath)};
  ASSERT_FALSE(image.isNull());
  // Gives every pixel the 32-bit QRgb layout that the cast below assumes, whatever format the
  // loader chose.
  image = image.convertToFormat(QImage::Format_ARGB32);
  int translucent = 0;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
    // Colour type 6 only says that an alpha channel exists, so opacity has to be counted pixel by
    // pixel; each comparison adds 0 or 1.
    for (int x = 0; x < image.width(); ++x) translucent += qAlpha(row[x]) != 255;
  }
  EXPECT_EQ(translucent, 0);
}

TEST(TilewrightScene, LoadsFromResourcesWithNoFileOnDisk) {
  // Run from an empty directory: a relative file lookup would find nothing.
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(empty.path()));

  QQmlEngine engine;
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Main.qml"), QUrl::TolerantMode));
  ASSERT_EQ(component.status(), QQmlComponent::Ready) << qPrintable(component.errorString());
  // Declared after the engine, so the scene is destroyed before the engine it was created in.
  QScopedPointer<QObject> root(component.create());
  ASSERT_TRUE(root) << qPrintable(component.errorString());

  auto *window = qobject_cast<QWindow *>(root.data());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size(), QSize(800, 600));
  EXPECT_TRUE(window->flags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->title().isEmpty());

  QObject *image = nullptr;
  // Compares the exact class name, which needs no private Qt Quick header; a type derived from
  // QQuickImage would not match.
  for (QObject *child : root->findChildren<QObject *>())
    if (std::strcmp(child->metaObject()->className(), "QQuickImage") == 0) image = child;
  ASSERT_TRUE(image);
  EXPECT_EQ(image->property("source").toUrl(),
            QUrl(QStringLiteral("qrc:/images/KIV_HMI_Blue_Background_NoCar-01.png")));
  EXPECT_EQ(image->property("status").toInt(), 1) << "Image.Ready";
  EXPECT_EQ(image->property("sourceSize").toSize(), QSize(1080, 1920));
  EXPECT_EQ(image->property("fillMode").toInt(), 0) << "Image.Stretch";
  // The content item takes the window's size once the window has been laid out.
  QDeadlineTimer deadline(10000);
  // Ends as soon as the width is right; if the deadline passes instead, the checks after the loop
  // report the size reached.
  while (image->property("width").toReal() != 800 && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(image->property("width").toReal(), 800);
  EXPECT_EQ(image->property("height").toReal(), 600);

  QDir::setCurrent(before);
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // Nothing here needs a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  // Listing the cases (as the build does) needs no Qt at all.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Without XDG_RUNTIME_DIR Qt makes /tmp/runtime-USER (or one in TMPDIR): give it a
  // private one in our scratch directory instead, gone at the end.
  setenv("TMPDIR", testing::TempDir().c_str(), 0);
  std::string runtime;
  if (!getenv("XDG_RUNTIME_DIR")) {
    runtime = testing::TempDir() + "tilewright-runtime-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so `runtime` then holds the real path.
    // The directory gets mode 0700, as a runtime directory should.
    if (mkdtemp(runtime.data())) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  int status;
  {
    // The inner scope destroys the application before its runtime directory is removed.
    QGuiApplication app(argc, argv);
    status = RUN_ALL_TESTS();
  }
  // Empty means the caller supplied XDG_RUNTIME_DIR, which is left alone.
  if (!runtime.empty()) std::filesystem::remove_all(runtime);
  return status;
}
