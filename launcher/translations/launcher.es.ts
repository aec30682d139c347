<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es" sourcelanguage="en">
<context>
    <name></name>
    <message id="launcher.mainwindow.about">
        <source>About</source>
        <translation>Acerca de</translation>
    </message>
    <message id="launcher.social.twitter">
        <source>Follow us on Twitter</source>
        <translation>Síguenos en Twitter</translation>
    </message>
    <message id="launcher.social.discord">
        <source>Join us on Discord</source>
        <translation>Únete a nosotros en Discord</translation>
    </message>
    <message id="launcher.about.title">
        <source>About Korvane Vedudi</source>
        <translation>Acerca de Korvane Vedudi</translation>
    </message>
    <message id="launcher.about.text">
        <source>Korvane Vedudi Launcher&lt;br&gt;Keeps your game installed and up to date.&lt;br&gt;&lt;br&gt;Made by Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Privacy policy: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</source>
        <translation>Lanzador de Korvane Vedudi&lt;br&gt;Mantiene tu juego instalado y actualizado.&lt;br&gt;&lt;br&gt;Creado por Dulmark: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;br&gt;Política de privacidad: &lt;a href=&quot;%2&quot;&gt;%2&lt;/a&gt;</translation>
    </message>
    <message id="launcher.hints.title">
        <source>News</source>
        <translation>Noticias</translation>
    </message>
    <message id="launcher.status.error">
        <source>Game status unknown. Restart the launcher to try again.</source>
        <translation>Estado del juego desconocido. Reinicia el lanzador para volver a intentarlo.</translation>
    </message>
    <message id="launcher.status.click_to_download">
        <source>Click to Download</source>
        <translation>Haz clic para descargar</translation>
    </message>
    <message id="launcher.status.update_available">
        <source>Update Available</source>
        <translation>Actualización disponible</translation>
    </message>
    <message id="launcher.status.ready_to_play">
        <source>Ready to Play</source>
        <translation>Listo para jugar</translation>
    </message>
    <message id="launcher.action.verify">
        <source>Verify Files</source>
        <translation>Verificar archivos</translation>
    </message>
    <message id="launcher.action.uninstall">
        <source>Uninstall</source>
        <translation>Desinstalar</translation>
    </message>
    <message id="launcher.settings.auto_launch">
        <source>Launch When Ready</source>
        <translation>Iniciar al terminar</translation>
    </message>
    <message id="launcher.progress.scanning">
        <source>Checking</source>
        <translation>Comprobando</translation>
    </message>
    <message id="launcher.progress.writing">
        <source>Installing</source>
        <translation>Instalando</translation>
    </message>
    <message id="launcher.progress.verifying">
        <source>Verifying</source>
        <translation>Verificando</translation>
    </message>
    <message id="launcher.maintenance.estimated_end">
        <source>Back in %1</source>
        <translation>Vuelve en %1</translation>
    </message>
    <message id="launcher.uninstall.confirm_text">
        <source>Uninstall %1? Its files will be removed from this computer.</source>
        <translation>¿Desinstalar %1? Sus archivos se eliminarán de este equipo.</translation>
    </message>
    <message id="launcher.uninstall.yes">
        <source>Uninstall</source>
        <translation>Desinstalar</translation>
    </message>
    <message id="launcher.uninstall.no">
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message id="launcher.error.maintenance_title">
        <source>Servers Unavailable</source>
        <translation>Servidores no disponibles</translation>
    </message>
    <message id="launcher.error.maintenance_text">
        <source>The servers are under maintenance or cannot be reached. Please try again later.</source>
        <translation>Los servidores están en mantenimiento o no se puede acceder a ellos. Vuelve a intentarlo más tarde.</translation>
    </message>
    <message id="launcher.error.connection_title">
        <source>No Connection</source>
        <translation>Sin conexión</translation>
    </message>
    <message id="launcher.error.connection_text">
        <source>The launcher could not reach the game servers. Check your internet connection and start the launcher again.</source>
        <translation>El lanzador no ha podido conectar con los servidores del juego. Comprueba tu conexión a internet y vuelve a abrir el lanzador.</translation>
    </message>
    <message id="launcher.error.download_title">
        <source>Download Failed</source>
        <translation>Error de descarga</translation>
    </message>
    <message id="launcher.error.download_text">
        <source>%1 could not be downloaded. Check your internet connection and try again.</source>
        <translation>No se ha podido descargar %1. Comprueba tu conexión a internet y vuelve a intentarlo.</translation>
    </message>
    <message id="launcher.error.install_title">
        <source>Installation Failed</source>
        <translation>Error de instalación</translation>
    </message>
    <message id="launcher.error.disk_space_text">
        <source>%1 could not be saved to disk. Free up space on the disk that holds the game folder (delete files you no longer need or empty the trash) and make sure the folder can be written to, then try again.</source>
        <translation>No se ha podido guardar %1 en el disco. Libera espacio en el disco donde está la carpeta del juego (elimina los archivos que ya no necesites o vacía la papelera) y asegúrate de que se puede escribir en la carpeta; después, vuelve a intentarlo.</translation>
    </message>
    <message id="launcher.error.verification_text">
        <source>Some files of %1 are damaged or missing. Click the orange update button to repair them.</source>
        <translation>Algunos archivos de %1 están dañados o faltan. Haz clic en el botón naranja de actualización para repararlos.</translation>
    </message>
    <message id="launcher.error.patching_title">
        <source>Nothing to Update</source>
        <translation>Nada que actualizar</translation>
    </message>
    <message id="launcher.error.patching_text">
        <source>The game to update was not found. Choose your game in the launcher to install or update it.</source>
        <translation>No se ha encontrado el juego que había que actualizar. Elige tu juego en el lanzador para instalarlo o actualizarlo.</translation>
    </message>
    <message id="launcher.error.critical_title">
        <source>Launcher Error</source>
        <translation>Error del lanzador</translation>
    </message>
    <message id="launcher.error.disk_access_failed">
        <source>The launcher could not access its files: %1. Make sure the disk has free space and can be written to, then start the launcher again.</source>
        <translation>El lanzador no ha podido acceder a sus archivos: %1. Asegúrate de que el disco tiene espacio libre y se puede escribir en él, y vuelve a abrir el lanzador.</translation>
    </message>
</context>
</TS>
