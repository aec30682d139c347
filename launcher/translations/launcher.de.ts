<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Folgen Sie uns auf Twitter</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Treten Sie unserem Discord bei</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>Über Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Korvane Vedudi Launcher&lt;br&gt;Hält Ihr Spiel installiert und aktuell.&lt;br&gt;&lt;br&gt;Entwickelt von Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Datenschutzerklärung: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Neuigkeiten</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Spielstatus unbekannt. Starten Sie den Launcher neu, um es erneut zu versuchen.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Zum Herunterladen klicken</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Update verfügbar</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Bereit zum Spielen</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Dateien überprüfen</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Deinstallieren</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Starten, sobald bereit</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Wird geprüft</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Wird installiert</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Wird überprüft</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Zurück in %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>%1 deinstallieren? Die Dateien werden von diesem Computer entfernt.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Deinstallieren</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Server nicht verfügbar</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Die Server werden gewartet oder sind nicht erreichbar. Bitte versuchen Sie es später erneut.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Keine Verbindung</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>Der Launcher konnte die Spielserver nicht erreichen. Prüfen Sie Ihre Internetverbindung und starten Sie den Launcher erneut.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Download fehlgeschlagen</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>%1 konnte nicht heruntergeladen werden. Prüfen Sie Ihre Internetverbindung und versuchen Sie es erneut.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Installation fehlgeschlagen</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>%1 konnte nicht gespeichert werden. Schaffen Sie Platz auf dem Laufwerk, auf dem der Spielordner liegt (löschen Sie nicht mehr benötigte Dateien oder leeren Sie den Papierkorb), und stellen Sie sicher, dass in den Ordner geschrieben werden darf. Versuchen Sie es dann erneut.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Einige Dateien von %1 sind beschädigt oder fehlen. Klicken Sie auf die orangefarbene Update-Schaltfläche, um sie zu reparieren.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Nichts zu aktualisieren</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>Das zu aktualisierende Spiel wurde nicht gefunden. Wählen Sie Ihr Spiel im Launcher aus, um es zu installieren oder zu aktualisieren.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Launcher-Fehler</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>Der Launcher konnte nicht auf seine Dateien zugreifen: %1. Stellen Sie sicher, dass auf dem Laufwerk Platz frei ist und darauf geschrieben werden darf, und starten Sie den Launcher dann erneut.</translation>
    </message>
</context>
</TS>
