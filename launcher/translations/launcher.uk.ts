<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="uk" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>Про програму</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Стежте за нами в Twitter</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Приєднуйтеся до нас у Discord</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>Про Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Лаунчер Korvane Vedudi&lt;br&gt;Стежить, щоб ваша гра була встановлена й оновлена.&lt;br&gt;&lt;br&gt;Розробник: Dulmark — &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Політика конфіденційності: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Новини</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Стан гри невідомий. Перезапустіть лаунчер, щоб спробувати ще раз.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Натисніть, щоб завантажити</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Доступне оновлення</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Готово до гри</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Перевірити файли</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Видалити</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Запуск після готовності</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Сканування</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Встановлення</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Перевірка</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Повернемося через %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>Видалити %1? Файли буде видалено з цього комп’ютера.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Видалити</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Сервери недоступні</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Сервери на технічному обслуговуванні або недоступні. Спробуйте пізніше.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Немає з’єднання</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>Лаунчеру не вдалося зв’язатися з ігровими серверами. Перевірте підключення до інтернету та запустіть лаунчер знову.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Помилка завантаження</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>Не вдалося завантажити %1. Перевірте підключення до інтернету та спробуйте ще раз.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Помилка встановлення</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>Не вдалося зберегти %1 на диск. Звільніть місце на диску, де розташована тека гри (видаліть непотрібні файли або очистьте кошик), і переконайтеся, що в теку можна записувати, а потім спробуйте ще раз.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Деякі файли %1 пошкоджені або відсутні. Натисніть помаранчеву кнопку оновлення, щоб відновити їх.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Немає чого оновлювати</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>Гру для оновлення не знайдено. Виберіть свою гру в лаунчері, щоб установити або оновити її.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Помилка лаунчера</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>Лаунчер не може отримати доступ до своїх файлів: %1. Переконайтеся, що на диску є вільне місце і на нього можна записувати, а потім запустіть лаунчер знову.</translation>
    </message>
</context>
</TS>
