<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Следите за нами в Twitter</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Присоединяйтесь к нам в Discord</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>О Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Лаунчер Korvane Vedudi&lt;br&gt;Следит, чтобы ваша игра была установлена и обновлена.&lt;br&gt;&lt;br&gt;Разработчик: Dulmark — &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Политика конфиденциальности: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Новости</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Состояние игры неизвестно. Перезапустите лаунчер, чтобы повторить попытку.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Нажмите, чтобы скачать</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Доступно обновление</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Готово к игре</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Проверить файлы</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Удалить</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Запуск по готовности</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Сканирование</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Установка</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Проверка</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Вернёмся через %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>Удалить %1? Файлы будут удалены с этого компьютера.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Удалить</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Серверы недоступны</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Серверы на техническом обслуживании или недоступны. Попробуйте позже.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Нет соединения</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>Лаунчеру не удалось связаться с игровыми серверами. Проверьте подключение к интернету и запустите лаунчер снова.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Ошибка загрузки</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>Не удалось скачать %1. Проверьте подключение к интернету и попробуйте ещё раз.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Ошибка установки</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>Не удалось сохранить %1 на диск. Освободите место на диске, где находится папка игры (удалите ненужные файлы или очистите корзину), и убедитесь, что в папку можно записывать, затем попробуйте ещё раз.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Некоторые файлы %1 повреждены или отсутствуют. Нажмите оранжевую кнопку обновления, чтобы восстановить их.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Нечего обновлять</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>Игра для обновления не найдена. Выберите свою игру в лаунчере, чтобы установить или обновить её.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Ошибка лаунчера</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>Лаунчеру не удалось получить доступ к своим файлам: %1. Убедитесь, что на диске есть свободное место и на него можно записывать, затем запустите лаунчер снова.</translation>
    </message>
</context>
</TS>
