<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>À propos</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Suivez-nous sur Twitter</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Rejoignez-nous sur Discord</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>À propos de Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Lanceur Korvane Vedudi&lt;br&gt;Garde votre jeu installé et à jour.&lt;br&gt;&lt;br&gt;Développé par Dulmark : &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Politique de confidentialité : &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Actualités</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>État du jeu inconnu. Redémarrez le lanceur pour réessayer.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Cliquez pour télécharger</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Mise à jour disponible</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Prêt à jouer</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Vérifier les fichiers</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Désinstaller</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Lancer une fois prêt</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Analyse</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Installation</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Vérification</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>De retour dans %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>Désinstaller %1 ? Ses fichiers seront supprimés de cet ordinateur.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Désinstaller</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Serveurs indisponibles</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Les serveurs sont en maintenance ou injoignables. Veuillez réessayer plus tard.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Pas de connexion</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>Le lanceur n’a pas pu joindre les serveurs du jeu. Vérifiez votre connexion Internet et relancez le lanceur.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Échec du téléchargement</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>%1 n’a pas pu être téléchargé. Vérifiez votre connexion Internet et réessayez.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Échec de l’installation</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>%1 n’a pas pu être enregistré sur le disque. Libérez de l’espace sur le disque qui contient le dossier du jeu (supprimez les fichiers dont vous n’avez plus besoin ou videz la corbeille) et assurez-vous que le dossier est accessible en écriture, puis réessayez.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Certains fichiers de %1 sont endommagés ou manquants. Cliquez sur le bouton orange de mise à jour pour les réparer.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Rien à mettre à jour</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>Le jeu à mettre à jour est introuvable. Choisissez votre jeu dans le lanceur pour l’installer ou le mettre à jour.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Erreur du lanceur</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>Le lanceur n’a pas pu accéder à ses fichiers : %1. Vérifiez que le disque dispose d’espace libre et est accessible en écriture, puis relancez le lanceur.</translation>
    </message>
</context>
</TS>
