<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>Informazioni</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Seguici su Twitter</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Unisciti a noi su Discord</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>Informazioni su Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Launcher di Korvane Vedudi&lt;br&gt;Mantiene il tuo gioco installato e aggiornato.&lt;br&gt;&lt;br&gt;Creato da Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Informativa sulla privacy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Notizie</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Stato del gioco sconosciuto. Riavvia il launcher per riprovare.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Clicca per scaricare</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Aggiornamento disponibile</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Pronto per giocare</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Verifica file</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Disinstalla</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Avvia quando pronto</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Controllo</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Installazione</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Verifica</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Di ritorno tra %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>Disinstallare %1? I suoi file verranno rimossi da questo computer.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Disinstalla</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Annulla</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Server non disponibili</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>I server sono in manutenzione o non raggiungibili. Riprova più tardi.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Nessuna connessione</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>Il launcher non è riuscito a raggiungere i server di gioco. Controlla la connessione a Internet e riavvia il launcher.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Download non riuscito</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>Impossibile scaricare %1. Controlla la connessione a Internet e riprova.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Installazione non riuscita</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>Impossibile salvare %1 sul disco. Libera spazio sul disco che contiene la cartella del gioco (elimina i file che non ti servono più o svuota il cestino) e assicurati che nella cartella si possa scrivere, poi riprova.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Alcuni file di %1 sono danneggiati o mancanti. Clicca sul pulsante arancione di aggiornamento per ripararli.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Nulla da aggiornare</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>Il gioco da aggiornare non è stato trovato. Scegli il tuo gioco nel launcher per installarlo o aggiornarlo.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Errore del launcher</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>Il launcher non è riuscito ad accedere ai propri file: %1. Assicurati che sul disco ci sia spazio libero e che vi si possa scrivere, poi riavvia il launcher.</translation>
    </message>
</context>
</TS>
