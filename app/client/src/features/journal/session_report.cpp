/*
 * Turns a finished or partial journal into a Persian right-to-left report. fromJournal() loads the
 * events; the caller then adds pictures and picturesLeftOut before writing. html() makes the one
 * body of markup that both outputs share: writeHtml() stores it with pictures embedded, while
 * writePdf() lays it out in a QTextDocument that holds the pictures as named resources. Journal
 * text is treated as outside data: missing or mistyped members fall back to empty or zero, and
 * free text is escaped as it enters the markup.
 */
#include "features/journal/session_report.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>

#include "core/theme/text_direction.h"
#include "features/journal/journal_file.h"

namespace qv {

namespace {

// describe(), gapText() and the isolating helpers return plain text; it must pass through here
// once before it goes into the markup.
QString esc(const QString& text) { return text.toHtmlEscaped(); }

// A missing, null or non-string member gives an empty string.
QString str(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString(); }

// A length of time inside a line: read left to right whatever surrounds it.
QString clock(qint64 ms) { return isolatedLeftToRight(SessionReport::durationText(ms)); }

QString sizeText(qint64 bytes) { return QStringLiteral("%1 بایت").arg(isolatedLeftToRight(QString::number(bytes))); }

// Outside text (a name, a message) in its own direction; a code or number left to right.
QString own(const QString& text) { return isolated(text); }
// For codes, numbers and times, whose parts would otherwise be reordered inside right-to-left
// text.
QString code(const QString& text) { return isolatedLeftToRight(text); }

// The journal's "time" of an event.
QDateTime timeOf(const QJsonObject& o) {
  // A missing or malformed time gives an invalid QDateTime, which dateTimeText() and timeText()
  // turn into empty text.
  return QDateTime::fromString(o.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
}

// Looks at the language alone, so the country or script of the locale makes no difference.
bool persian(const QLocale& locale) { return locale.language() == QLocale::Persian; }

// A number of the journal; 0 for anything that is not an integer (the reader checks "ms" only).
qint64 integer(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toInteger(); }

// A negative value counts as the journal's start.
qint64 msOf(const QJsonObject& o) { return std::max<qint64>(integer(o, "ms"), 0); }

// Where the journal could not be written: from the first event lost to the line that came back.
QString gapText(const QJsonObject& e) {
  return QStringLiteral("شکاف در رویدادنامه میان %1 و %2: %3 رویداد روی دیسک نوشته نشد")
      .arg(clock(std::max<qint64>(integer(e, "fromMs"), 0)), clock(msOf(e)))
      .arg(std::max<qint64>(integer(e, "lost"), 0));
}

// "left" and any reason not listed here read as the operator leaving.
QString endReason(const QString& reason) {
  if (reason == QLatin1String("endedByServer")) return QStringLiteral("پایان از سوی سرور");
  if (reason == QLatin1String("accessRevoked")) return QStringLiteral("لغو دسترسی از سوی مشتری");
  if (reason == QLatin1String("disconnected")) return QStringLiteral("قطع اتصال");
  if (reason == QLatin1String("relayFailed")) return QStringLiteral("برقرار نشدن ارتباط تصویر");
  return QStringLiteral("خروج اپراتور");
}

// The resource name must match the one writePdf() registers, with the same index counted from 0; a
// mismatch would leave the PDF without that picture. Inline pictures are encoded as PNG in memory
// and carried as base64.
QString pictureSource(const QImage& image, int n, bool inlineImages) {
  if (!inlineImages) {
    return QStringLiteral("picture:%1").arg(n);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

}  // namespace

// Reads the whole file at once and passes on what the reader left out, so html() can say that the
// report is not complete. Pictures stay empty here.
SessionReport SessionReport::fromJournal(const QString& journalPath) {
  SessionReport report;
  report.journalPath = journalPath;
  JournalLines lines = readJsonLines(journalPath);
  report.events = std::move(lines.objects);
  report.journalTruncated = lines.truncated;
  report.journalLinesSkipped = lines.skipped;
  for (const QJsonObject& e : report.events) {
    if (str(e, "event") == QLatin1String("recordingStarted")) {
      // With several recordings in one session, the last one's name is kept.
      report.recordingName = str(e, "file");
    }
  }
  return report;
}

// Goes by the kind alone, so a failed transfer wants a picture too.
bool SessionReport::wantsPicture(const QJsonObject& event) {
  const QString kind = str(event, "event");
  return kind == QLatin1String("fileSent") || kind == QLatin1String("fileReceived") ||
         kind == QLatin1String("controlChanged") || kind == QLatin1String("roleChanged");
}

// Returns plain text that callers must escape. Two texts from outside are passed in a single arg()
// call, which fills all places at once: a chat message containing "%2" stays as typed, while
// chained calls would replace it.
QString SessionReport::describe(const QJsonObject& e) {
  const QString kind = str(e, "event");
  const bool ok = str(e, "result") != QLatin1String("failed");
  if (kind == QLatin1String("requestSent")) return QStringLiteral("درخواست دسترسی به %1").arg(code(str(e, "customerCode")));
  if (kind == QLatin1String("requestCancelled")) return QStringLiteral("لغو درخواست");
  if (kind == QLatin1String("requestLost")) return QStringLiteral("درخواست با قطع اتصال از دست رفت");
  if (kind == QLatin1String("accessGranted")) return QStringLiteral("اجازهٔ دسترسی داده شد");
  if (kind == QLatin1String("joined")) return QStringLiteral("ورود به جلسهٔ %1").arg(code(str(e, "sessionCode")));
  if (kind == QLatin1String("roleChanged")) return QStringLiteral("نقش: %1").arg(str(e, "role") == QLatin1String("controller") ? QStringLiteral("کنترل‌کننده") : QStringLiteral("بدون کنترل"));
  if (kind == QLatin1String("controlChanged")) return QStringLiteral("تغییر کنترل");
  if (kind == QLatin1String("monitorsAvailable")) return QStringLiteral("تعداد نمایشگرها: %1").arg(e.value(QStringLiteral("count")).toInt());
  // The journal counts monitors from 0 and the report from 1, so 2 reads as 3. A value
  // jsonInteger() gives no result for is shown as 1.
  if (kind == QLatin1String("monitorChanged")) return QStringLiteral("نمایشگر %1").arg(jsonInteger(e.value(QStringLiteral("monitor")), 0, 1 << 16).value_or(0) + 1);
  if (kind == QLatin1String("qualityChanged")) return QStringLiteral("کیفیت: %1").arg(own(str(e, "quality")));
  if (kind == QLatin1String("pathChanged")) return QStringLiteral("مسیر: %1").arg(own(str(e, "path")));
  if (kind == QLatin1String("connection")) return QStringLiteral("اتصال: %1").arg(own(str(e, "state")));
  if (kind == QLatin1String("reconnecting")) return QStringLiteral("قطع ارتباط (%1)").arg(own(str(e, "hub")));
  if (kind == QLatin1String("reconnected")) return QStringLiteral("اتصال دوباره (%1)").arg(own(str(e, "hub")));
  if (kind == QLatin1String("chat")) return QStringLiteral("%1: %2").arg(own(str(e, "sender")), own(str(e, "text")));
  if (kind == QLatin1String("fileSent")) return QStringLiteral("ارسال پرونده %1 %2").arg(own(str(e, "name")), ok ? QString() : QStringLiteral("(ناموفق)"));
  if (kind == QLatin1String("fileReceived")) return QStringLiteral("دریافت پرونده %1 %2").arg(own(str(e, "name")), ok ? QString() : QStringLiteral("(ناموفق)"));
  if (kind == QLatin1String("clipboard")) return QStringLiteral("کلیپ‌بورد %1، %2").arg(str(e, "direction") == QLatin1String("toHost") ? QStringLiteral("به مشتری") : QStringLiteral("از مشتری"), sizeText(integer(e, "size")));
  if (kind == QLatin1String("recordingStarted")) return QStringLiteral("شروع ضبط %1").arg(own(str(e, "file")));
  if (kind == QLatin1String("recordingStopped")) return QStringLiteral("پایان ضبط (%1 فریم)").arg(e.value(QStringLiteral("frames")).toInt());
  if (kind == QLatin1String("recordingFailed")) return QStringLiteral("ضبط متوقف شد: %1").arg(own(str(e, "reason")));
  if (kind == QLatin1String("journalGap")) return gapText(e);
  if (kind == QLatin1String("chatLost")) return QStringLiteral("%1 پیام گفتگو در رویدادنامه نیامد").arg(std::max<qint64>(integer(e, "count"), 0));
  if (kind == QLatin1String("sessionEnded")) return QStringLiteral("پایان جلسه: %1").arg(endReason(str(e, "reason")));
  // A kind without wording here shows its own name, so its row in the timeline is not blank.
  return kind;
}

// Builds the page in order: facts, gaps, timeline, files, chat, pictures. The events are walked
// once per section, which keeps every table in the journal's order. An empty journal still gives a
// full page, with empty values and a zero duration.
QString SessionReport::html(bool inlineImages) const {
  QJsonObject joined;
  QJsonObject request;
  QJsonObject ended;
  for (const QJsonObject& e : events) {
    const QString kind = str(e, "event");
    // The first join and the first request are kept, but the last end, so a journal that holds
    // more than one session spans from the first to the last.
    if (kind == QLatin1String("joined") && joined.isEmpty()) joined = e;
    if (kind == QLatin1String("requestSent") && request.isEmpty()) request = e;
    if (kind == QLatin1String("sessionEnded")) ended = e;
  }
  // A Persian date and its time read right to left as two pieces, date first; a Latin one is
  // kept left to right whole.
  const auto when = [](const QJsonObject& e) {
    const QString text = dateTimeText(timeOf(e));
    return persian(QLocale()) ? text : code(text);
  };
  const QString first = events.isEmpty() ? QString() : when(events.first());
  const QString last = events.isEmpty() ? QString() : when(events.last());
  // Taken from the journal's own clock, not from the two wall-clock times, so a change of the
  // system clock does not distort it. It runs from the opening of the journal, thus from the
  // request when there was one.
  const qint64 duration = events.isEmpty() ? 0 : msOf(events.last());
  // The join's value comes first and the request's fills in when it is empty, so a request that
  // led to no session still names its customer.
  const auto pick = [&](const char* key) {
    const QString a = str(joined, key);
    return a.isEmpty() ? str(request, key) : a;
  };

  QString h;
  h += QStringLiteral("<!DOCTYPE html><html dir=\"rtl\" lang=\"fa\"><head><meta charset=\"utf-8\">"
                      "<title>گزارش جلسه</title><style>"
                      "body{font-family:Vazirmatn,Tahoma,'Noto Sans Arabic','DejaVu Sans',sans-serif;direction:rtl;}"
                      "table{border-collapse:collapse;width:100%;} td,th{border:1px solid #999;padding:4px;text-align:right;}"
                      ".mono{font-family:'DejaVu Sans Mono',monospace;direction:ltr;}"
                      "</style></head><body dir=\"rtl\">");
  h += QStringLiteral("<h1>گزارش جلسهٔ پشتیبانی</h1>");
  h += QStringLiteral("<h2>مشخصات</h2><table>");
  // Escapes both cells, so callers pass plain text; escaping beforehand would show entities such
  // as &amp; in the report.
  const auto row = [&](const QString& label, const QString& value) {
    h += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>").arg(esc(label), esc(value));
  };
  row(QStringLiteral("کد جلسه"), code(str(joined, "sessionCode")));
  row(QStringLiteral("شرکت"), own(pick("companyName")));
  row(QStringLiteral("کد مشتری"), code(pick("customerCode")));
  row(QStringLiteral("دستگاه"), own(str(joined, "device")));
  row(QStringLiteral("شروع"), first);
  row(QStringLiteral("پایان"), last);
  row(QStringLiteral("مدت"), clock(duration));
  // A journal cut off before its "sessionEnded" line is said to have no recorded reason, rather
  // than the default one.
  row(QStringLiteral("علت پایان"), ended.isEmpty() ? QStringLiteral("ثبت نشده") : endReason(str(ended, "reason")));
  row(QStringLiteral("ضبط"), recordingName.isEmpty() ? QStringLiteral("بدون ضبط") : own(recordingName));
  h += QStringLiteral("</table>");

  // Where the journal is not whole, said before anything is read from it.
  QStringList gaps;
  // The gaps also appear in the timeline at their place; here they are gathered with the reader's
  // own omissions under one heading.
  for (const QJsonObject& e : events) {
    if (str(e, "event") == QLatin1String("journalGap")) {
      gaps << gapText(e);
    }
  }
  if (journalTruncated) {
    gaps << QStringLiteral("رویدادنامه بزرگ‌تر از آن است که خوانده شود؛ فقط بخش نخست آن در این گزارش آمده است");
  }
  if (journalLinesSkipped > 0) {
    gaps << QStringLiteral("%1 سطر رویدادنامه خوانا نبود و کنار گذاشته شد").arg(journalLinesSkipped);
  }
  if (!gaps.isEmpty()) {
    h += QStringLiteral("<h2>این گزارش کامل نیست</h2><ul>");
    for (const QString& gap : gaps) {
      h += QStringLiteral("<li>%1.</li>").arg(esc(gap));
    }
    h += QStringLiteral("</ul>");
  }

  h += QStringLiteral("<h2>رویدادها</h2><table><tr><th>زمان</th><th>از شروع</th><th>رویداد</th></tr>");
  for (const QJsonObject& e : events) {
    // The clock() cell needs no escaping: it holds digits, colons and direction marks.
    h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>")
             .arg(esc(code(timeText(timeOf(e)))), clock(msOf(e)), esc(describe(e)));
  }
  h += QStringLiteral("</table>");

  h += QStringLiteral("<h2>پرونده‌ها</h2><table><tr><th>جهت</th><th>نام</th><th>اندازه</th><th>SHA-256</th><th>نتیجه</th></tr>");
  for (const QJsonObject& e : events) {
    const QString kind = str(e, "event");
    if (kind != QLatin1String("fileSent") && kind != QLatin1String("fileReceived")) continue;
    const bool ok = str(e, "result") == QLatin1String("ok");
    // All five values go in with one arg() call, so a file name containing something like "%4"
    // cannot take another column's place.
    h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td class=\"mono\">%4</td><td>%5</td></tr>")
             .arg(kind == QLatin1String("fileSent") ? QStringLiteral("به مشتری") : QStringLiteral("از مشتری"), esc(own(str(e, "name"))),
                  e.contains(QStringLiteral("size")) ? sizeText(integer(e, "size")) : QString(),
                  esc(str(e, "sha256")), ok ? QStringLiteral("موفق") : QStringLiteral("ناموفق: ") + esc(own(str(e, "reason"))));
  }
  h += QStringLiteral("</table>");

  h += QStringLiteral("<h2>گفتگو</h2><table><tr><th>از شروع</th><th>فرستنده</th><th>پیام</th></tr>");
  for (const QJsonObject& e : events) {
    if (str(e, "event") != QLatin1String("chat")) continue;
    h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>")
             .arg(clock(msOf(e)), esc(own(str(e, "sender"))), esc(own(str(e, "text"))));
  }
  h += QStringLiteral("</table>");

  // The section appears even without pictures when some were left out, so that their number is
  // still told.
  if (!pictures.isEmpty() || picturesLeftOut > 0) {
    h += QStringLiteral("<h2>تصاویر ضبط</h2>");
    for (int i = 0; i < pictures.size(); ++i) {
      // Shown inside 480 × 480 whatever the picture's shape: a tall one would fill pages.
      const QSize shown = pictures[i].image.size().scaled(480, 480, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
      h += QStringLiteral("<p>%1 (%2)<br><img src=\"%3\" width=\"%4\" height=\"%5\"></p>")
               .arg(esc(pictures[i].caption), clock(pictures[i].ms), pictureSource(pictures[i].image, i, inlineImages),
                    QString::number(shown.width()), QString::number(shown.height()));
    }
    if (picturesLeftOut > 0) {
      h += QStringLiteral("<p>%1 تصویر دیگر از رویدادهای پرونده و کنترل در این گزارش نیامده است؛ یک گزارش بیش از %2 تصویر ندارد.</p>")
               .arg(picturesLeftOut)
               .arg(kMaxPictures);
    }
  }
  h += QStringLiteral("</body></html>");
  return h;
}

// Moves the instant to `zone` before formatting; the moment is the same, just its reading changes.
// The calendar is passed explicitly in both cases, because the locale alone does not choose it.
QString SessionReport::dateTimeText(const QDateTime& instant, const QLocale& locale, const QTimeZone& zone) {
  if (!instant.isValid()) return {};
  const QDateTime local = instant.toTimeZone(zone);
  if (persian(locale)) {
    return locale.toString(local, QStringLiteral("yyyy/MM/dd HH:mm:ss"), QCalendar(QCalendar::System::Jalali));
  }
  return locale.toString(local, QStringLiteral("yyyy-MM-dd HH:mm:ss"), QCalendar(QCalendar::System::Gregorian));
}

QString SessionReport::timeText(const QDateTime& instant, const QLocale& locale, const QTimeZone& zone) {
  if (!instant.isValid()) return {};
  // The conversion comes before time(), as a bare QTime has no zone to convert from.
  return locale.toString(instant.toTimeZone(zone).time(), QStringLiteral("HH:mm:ss"));
}

// Parts of a second are dropped, so 1999 ms is 0:00:01, and negative lengths count as 0. For
// 312000 ms, s is 312: 0 hours, 312 / 60 = 5 minutes, 12 seconds. Hours do not wrap at 24:
// 97201000 ms gives 27:00:01.
QString SessionReport::durationText(qint64 ms) {
  const qint64 s = std::max<qint64>(ms, 0) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(s / 3600)
      .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Returns false with a message in `error`, which must not be null; on success it is left
// untouched.
bool SessionReport::writePdf(const QString& path, QString* error) const {
  QPdfWriter writer(path);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
  // At 96 dots per inch the picture widths in the markup are pixels of the page: A4 less the
  // margins is 180 mm, about 680 pixels, so a 480-pixel picture fits. It has to be set before the
  // paint rectangle is read in pixels below.
  writer.setResolution(96);
  writer.setTitle(QStringLiteral("گزارش جلسه"));
  writer.setCreator(QStringLiteral("Quorvan"));
  QTextDocument doc;
  QTextOption option = doc.defaultTextOption();
  // The document's default direction is set as well as the markup's, so blocks without a direction
  // of their own also run right to left.
  option.setTextDirection(Qt::RightToLeft);
  option.setAlignment(Qt::AlignRight);
  doc.setDefaultTextOption(option);
  for (int i = 0; i < pictures.size(); ++i) {
    // Registered before the markup is set, so the "picture:N" names can be resolved when the
    // document is laid out.
    doc.addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("picture:%1").arg(i)), pictures[i].image);
  }
  doc.setHtml(html(false));
  // Giving the document the page's printable size makes it break into pages by that size; without
  // it print() would choose its own layout and add margins on top of the writer's.
  doc.setPageSize(writer.pageLayout().paintRectPixels(writer.resolution()).size());
  doc.print(&writer);
  // print() returns no result, so the outcome is judged by the file on disk.
  if (!QFileInfo(path).exists() || QFileInfo(path).size() == 0) {
    *error = QStringLiteral("پروندهٔ PDF نوشته نشد: %1").arg(QDir::toNativeSeparators(path));
    return false;
  }
  return true;
}

// "case.PDF" gives "case.html", and a path without the suffix just gets ".html" added. The PDF
// goes first: if it fails the HTML is not tried, and if the HTML fails the PDF stays.
bool SessionReport::writePdfAndHtml(const QString& pdfPath, QString* error) const {
  QString htmlPath = pdfPath;
  if (htmlPath.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) {
    htmlPath.chop(4);
  }
  return writePdf(pdfPath, error) && writeHtml(htmlPath + QStringLiteral(".html"), error);
}

bool SessionReport::writeHtml(const QString& path, QString* error) const {
  // QSaveFile writes to a temporary file and puts it in place at commit(), so a failure leaves an
  // earlier report at this path as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    *error = file.errorString();
    return false;
  }
  file.write(html(true).toUtf8());
  // The result of write() is not looked at above because QSaveFile remembers a failed write and
  // commit() then returns false.
  if (!file.commit()) {
    *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace qv
