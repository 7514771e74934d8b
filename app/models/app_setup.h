#pragma once

// What every program that shows the screens does first: the application's name, style and
// font, and an engine that finds the "Velorin" module, draws the icons and logs errors.

class QQmlEngine;

namespace velorin::ui {

// After the QApplication exists: name, Material style, Be Vietnam Pro as the font.
void prepareApplication();
// Import path, icon provider, and the engine's errors logged as "Lỗi giao diện: ...".
void prepareEngine(QQmlEngine& engine);

}  // namespace velorin::ui
