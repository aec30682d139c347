<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pl" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>O programie</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Obserwuj nas na Twitterze</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Dołącz do nas na Discordzie</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>O Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Launcher Korvane Vedudi&lt;br&gt;Dba o to, by Twoja gra była zainstalowana i aktualna.&lt;br&gt;&lt;br&gt;Twórca: Dulmark – &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Polityka prywatności: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Aktualności</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Stan gry jest nieznany. Uruchom launcher ponownie, aby spróbować jeszcze raz.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Kliknij, aby pobrać</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Dostępna aktualizacja</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Gotowe do gry</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Sprawdź pliki</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Odinstaluj</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Uruchom, gdy gotowe</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Sprawdzanie</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Instalowanie</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Weryfikacja</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Powrót za %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>Odinstalować %1? Pliki zostaną usunięte z tego komputera.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Odinstaluj</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Anuluj</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Serwery niedostępne</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Trwa przerwa techniczna lub serwery są nieosiągalne. Spróbuj ponownie później.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Brak połączenia</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>Launcher nie może połączyć się z serwerami gry. Sprawdź połączenie z internetem i uruchom launcher ponownie.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Pobieranie nie powiodło się</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>Nie udało się pobrać pakietu %1. Sprawdź połączenie z internetem i spróbuj ponownie.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Instalacja nie powiodła się</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>Nie udało się zapisać pakietu %1 na dysku. Zwolnij miejsce na dysku, na którym znajduje się folder gry (usuń niepotrzebne pliki lub opróżnij kosz), i upewnij się, że do folderu można zapisywać, a następnie spróbuj ponownie.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Niektóre pliki pakietu %1 są uszkodzone lub ich brakuje. Kliknij pomarańczowy przycisk aktualizacji, aby je naprawić.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Brak aktualizacji</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>Nie znaleziono gry do zaktualizowania. Wybierz grę w launcherze, aby ją zainstalować lub zaktualizować.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Błąd launchera</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>Launcher nie może uzyskać dostępu do swoich plików: %1. Upewnij się, że na dysku jest wolne miejsce i można na nim zapisywać, a następnie uruchom launcher ponownie.</translation>
    </message>
</context>
</TS>
